#pragma once
// The libraries' one error shape: a value, or the failure that kept it from being made,
// as the one line of text the service logs or answers with.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace murla {

struct Failure {
    std::string text;
};

// A T or a Failure, never both; read the value only after testing it.
template <class T>
struct Result {
    std::variant<T, Failure> held;

    Result(T value) : held(std::move(value)) {}
    Result(Failure failure) : held(std::move(failure)) {}

    bool ok() const { return held.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(held); }
    const T& value() const { return std::get<0>(held); }
    const Failure& failure() const { return std::get<1>(held); }
};

// A step that yields nothing but may fail.
template <>
struct Result<void> {
    std::optional<Failure> failed;

    Result() = default;
    Result(Failure failure) : failed(std::move(failure)) {}

    bool ok() const { return !failed; }
    explicit operator bool() const { return ok(); }
    const Failure& failure() const { return *failed; }
};

}  // namespace murla
