// The client secret from exactly one of its three sources.

#include "startup/client_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace murla::test {
namespace {

// Each row runs in a directory of its own: its files are made there, "@" in its paths is replaced
// with that directory, and readClientSecret gets the resulting sources. A row fills in either
// secret or failure; the first row leaves both empty and so expects a successful read of an empty
// string.
TEST(ClientSecret, ExactlyOneSourceGivesTheSecret) {
    struct Row {
        const char* name;
        // Files in a fresh directory (name, content); "dir/" makes a directory, "fifo|"
        // a FIFO.
        std::vector<std::pair<std::string, std::string>> files;
        SecretSources sources;  // "@" in a path stands for the directory
        std::string secret;     // when the read succeeds
        // Decides which branch checks the row, so a row that expects a failure must give its text
        // here.
        std::string failure;    // otherwise
    };
    // The row past the bound writes 64 * 1024 + 1 = 65537 bytes, one more than the 65536 in its
    // message. The conflict rows fail even if the sources could be read. "@/none" does not exist,
    // yet beside a credential the conflict is reported and not the missing file. A credentials
    // directory counts as a source only when it holds client_secret.
    const std::vector<Row> rows = {
        {"nothing given: empty, no failure", {}, {}, "", ""},
        {"inline, taken as it stands", {}, {.secret = " s3 cret\n"}, " s3 cret\n", ""},
        {"file, trailing line feed dropped",
         {{"secret", "s3cret\n"}},
         {.secretFile = "@/secret"},
         "s3cret",
         ""},
        {"file, only one line feed dropped",
         {{"secret", "s3cret\n\n"}},
         {.secretFile = "@/secret"},
         "s3cret\n",
         ""},
        {"file without a line feed",
         {{"secret", "s3cret"}},
         {.secretFile = "@/secret"},
         "s3cret",
         ""},
        {"credential",
         {{"creds/client_secret", "s3cret\n"}},
         {.credentialsDirectory = "@/creds"},
         "s3cret",
         ""},
        {"credential directory without the file: the inline secret serves",
         {{"creds/other", "x"}},
         {.secret = "s3cret", .credentialsDirectory = "@/creds"},
         "s3cret",
         ""},
        {"missing file",
         {},
         {.secretFile = "@/none"},
         "",
         "CLIENT_SECRET_FILE @/none: no such file or directory"},
        {"empty file",
         {{"secret", ""}},
         {.secretFile = "@/secret"},
         "",
         "CLIENT_SECRET_FILE @/secret is empty"},
        {"only a line feed",
         {{"secret", "\n"}},
         {.secretFile = "@/secret"},
         "",
         "CLIENT_SECRET_FILE @/secret is empty"},
        {"a directory",
         {{"secret/", ""}},
         {.secretFile = "@/secret"},
         "",
         "CLIENT_SECRET_FILE @/secret: not a regular file"},
        {"a FIFO, refused unread",
         {{"fifo|secret", ""}},
         {.secretFile = "@/secret"},
         "",
         "CLIENT_SECRET_FILE @/secret: not a regular file"},
        {"longer than the bound",
         {{"secret", std::string(64 * 1024 + 1, 'x')}},
         {.secretFile = "@/secret"},
         "",
         "CLIENT_SECRET_FILE @/secret: longer than 65536 bytes"},
        {"empty credential",
         {{"creds/client_secret", ""}},
         {.credentialsDirectory = "@/creds"},
         "",
         "credential @/creds/client_secret is empty"},
        {"secret and file",
         {{"secret", "a"}},
         {.secret = "b", .secretFile = "@/secret"},
         "",
         "CLIENT_SECRET and CLIENT_SECRET_FILE are both given; set only one"},
        {"secret and credential",
         {{"creds/client_secret", "a"}},
         {.secret = "b", .credentialsDirectory = "@/creds"},
         "",
         "CLIENT_SECRET and the credential client_secret are both given; set only one"},
        {"a named file that is missing still counts as given",
         {{"creds/client_secret", "a"}},
         {.secretFile = "@/none", .credentialsDirectory = "@/creds"},
         "",
         "CLIENT_SECRET_FILE and the credential client_secret are both given; set only one"},
        {"all three",
         {{"secret", "a"}, {"creds/client_secret", "a"}},
         {.secret = "b", .secretFile = "@/secret", .credentialsDirectory = "@/creds"},
         "",
         "CLIENT_SECRET, CLIENT_SECRET_FILE and the credential client_secret are all given; "
         "set only one"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so a file from one row cannot count as a source in the next.
        const TempDir dir = makeTempDir();
        // Used for the expected failure as well as the paths, since the messages quote the path:
        // with the directory /tmp/x, "@/none" becomes "/tmp/x/none". The inline secret is passed
        // on unexpanded.
        const auto expand = [&](const std::string& text) {
            return std::regex_replace(text, std::regex("@"), dir.path);
        };
        for (const auto& [name, content] : row.files) {
            // "fifo|" is five characters, so substr(5) leaves the bare name. No parent directory
            // is made on this path, so a FIFO has to sit directly in the row's directory.
            if (name.starts_with("fifo|")) {
                // Nothing ever opens the writing end, so a plain blocking open for reading would
                // hang the test here instead of failing it.
                ASSERT_EQ(::mkfifo((dir.path + "/" + name.substr(5)).c_str(), 0600), 0);
                continue;
            }
            const std::filesystem::path path = dir.path + "/" + name;
            if (name.ends_with('/')) {
                std::filesystem::create_directories(path);
                continue;
            }
            // "creds/client_secret" needs creds first; for a file directly in the row's directory
            // the parent exists and this does nothing.
            std::filesystem::create_directories(path.parent_path());
            writeFile(path.string(), content);
        }
        const SecretSources sources{
            .secret = row.sources.secret,
            .secretFile = expand(row.sources.secretFile),
            .credentialsDirectory = expand(row.sources.credentialsDirectory)};
        const Result<std::string> secret = readClientSecret(sources);
        if (row.failure.empty()) {
            // Asserted, not expected, because value() is read next; a row that fails here ends the
            // whole test, and the rows after it do not run.
            ASSERT_TRUE(secret.ok()) << secret.failure().text;
            EXPECT_EQ(secret.value(), row.secret);
        } else {
            ASSERT_FALSE(secret.ok()) << secret.value();
            EXPECT_EQ(secret.failure().text, expand(row.failure));
        }
    }
}

}  // namespace
}  // namespace murla::test
