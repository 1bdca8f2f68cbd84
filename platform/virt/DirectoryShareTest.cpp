// Names of a multiple directory share become folder names in the guest: only
// single plain path components are accepted.
#include "platform/virt/DirectoryShare.h"

#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

TEST(DirectoryShareTest, AcceptsOnlySinglePathComponentsAsNames) {
    struct Row {
        std::string name;
        bool valid;
    };
    // The valid rows mark how little the rule forbids: a space, a leading dot or a backslash still
    // makes one component. The refused ones are the empty name, the two dot names and names with a
    // '/'.
    const std::vector<Row> rows = {
        {"Projects", true}, {"Projects-2", true}, {"My Files", true}, {".hidden", true}, {"a\\b", true},
        {"", false},        {".", false},         {"..", false},      {"a/b", false},    {"/", false},
    };
    const SharedDirectory directory("/tmp", true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MultipleDirectoryShare::isValidName(row.name), row.valid);
        if (row.valid) {
            const MultipleDirectoryShare share({{row.name, directory}});
            EXPECT_EQ(share.directories().at(row.name), directory);
        } else {
            try {
                // One bad name refuses the whole share, even beside a good one. The map is checked
                // in key order, so "a/b" comes after "Fine" and is found only if the check goes on
                // past a valid entry.
                MultipleDirectoryShare share({{"Fine", directory}, {row.name, directory}});
                ADD_FAILURE() << "accepted";
            } catch (const VirtError& error) {
                EXPECT_EQ(error.message(),
                          "The directory share name '" + row.name + "' is not a valid folder name.");
            }
        }
    }
    EXPECT_TRUE(MultipleDirectoryShare({}).directories().empty());
}

}  // namespace
}  // namespace pelko::platform
