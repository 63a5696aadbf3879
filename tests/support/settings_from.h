#pragma once
// The settings as the start reads them, from the given variables alone: for tests that
// set a room up as an operator would, through the one reader.

#include <map>
#include <string>
#include <vector>

#include "startup/settings.h"

namespace murla::test {

using Variables = std::map<std::string, std::string>;

inline Settings settingsFrom(const Variables& variables) {
    return readSettings([&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found != variables.end() ? found->second.c_str() : nullptr;
    });
}

inline HttpSettings httpSettingsFrom(const Variables& variables) {
    return settingsFrom(variables).http;
}

inline std::vector<std::string> problemTexts(const Settings& settings) {
    std::vector<std::string> texts;
    for (const SettingProblem& problem : settings.problems)
        texts.push_back(problem.text);
    return texts;
}

}  // namespace murla::test
