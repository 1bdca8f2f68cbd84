// The header check that stands between a save file and a restore.
#include "platform/virt/SavedStateFile.h"

#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fstream>

namespace pelko::platform {
namespace {

// Each row writes its contents to the same file and runs checkHeader() on it with the fingerprint
// "ab12", so a row is accepted only when its header names that fingerprint.
TEST(SavedStateFileTest, RestoresOnlyItsOwnConfigurationsState) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto file = std::filesystem::path(folder.path().toStdString()) / "suspend.vzvmsave";
    const std::string notSaved = "The file '" + file.string() + "' is not a saved virtual machine state.";
    struct Row {
        const char* name;
        std::string contents;
        // Empty when the check must pass, else the whole message the thrown error must carry.
        std::string error;
    };
    // The number past any integer is 2^64 + 2, which would read as the valid version 2 if it
    // wrapped; the parser stores it as a floating-point number, so it is no integer. Of the last
    // row's 65536 spaces only the first 4097 are read, and blank text is not JSON.
    const std::vector<Row> rows = {
        {"own", "{\"format\":\"pelkovm-saved-state\",\"version\":1,\"fingerprint\":\"ab12\"}\n{}\n", ""},
        {"header only", "{\"fingerprint\":\"ab12\",\"format\":\"pelkovm-saved-state\",\"version\":1}", ""},
        {"other configuration",
         "{\"format\":\"pelkovm-saved-state\",\"version\":1,\"fingerprint\":\"cd34\"}\n{}\n",
         "The saved state was made for another configuration and cannot be restored."},
        {"other format", "{\"format\":\"other\",\"version\":1,\"fingerprint\":\"ab12\"}\n", notSaved},
        {"latest version", "{\"format\":\"pelkovm-saved-state\",\"version\":2,\"fingerprint\":\"ab12\"}\n",
         ""},
        {"later version", "{\"format\":\"pelkovm-saved-state\",\"version\":3,\"fingerprint\":\"ab12\"}\n",
         notSaved},
        {"version 0", "{\"format\":\"pelkovm-saved-state\",\"version\":0,\"fingerprint\":\"ab12\"}\n",
         notSaved},
        {"version past any integer",
         "{\"format\":\"pelkovm-saved-state\",\"version\":18446744073709551618,\"fingerprint\":\"ab12\"}\n",
         notSaved},
        {"version as text", "{\"format\":\"pelkovm-saved-state\",\"version\":\"2\",\"fingerprint\":\"ab12\"}\n",
         notSaved},
        {"fingerprint not text", "{\"format\":\"pelkovm-saved-state\",\"version\":1,\"fingerprint\":12}\n",
         notSaved},
        {"not JSON", "PKVMBOOT\n", notSaved},
        {"empty", "", notSaved},
        {"endless first line", std::string(1 << 16, ' '), notSaved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the check opens the file; trunc drops the previous row's contents.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << row.contents;
        try {
            SavedStateFile::checkHeader(file, "ab12");
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(row.error, "");
        } catch (const VirtError& error) {
            EXPECT_EQ(error.code(), VirtError::Code::restoreFailed);
            EXPECT_EQ(error.message(), row.error);
        }
    }
}

}  // namespace
}  // namespace pelko::platform
