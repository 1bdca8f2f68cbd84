/*
 * Holds sanitizedSnapshotName to its two outcomes: a usable name comes back exactly as given, and
 * a refused one throws VMError with the message for its reason.
 */
#include "kit/bundle/SnapshotName.h"

#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>

using namespace pelko::kit;

TEST(SnapshotName, AcceptsOnePlainComponentUnchanged) {
    // Near misses of the rules: "..." and "a..b" have dots but are not "." or "..", and a
    // backslash is no separator here.
    for (const char* name : {"before update", "  spaced  ", "back\\slash", "...", ".hidden", "a..b"})
        EXPECT_EQ(sanitizedSnapshotName(name), name);
}

TEST(SnapshotName, RefusesSeparatorsEmptinessAndTheDotNames) {
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"a/b", "Snapshot name cannot contain path separators."},
        {"/", "Snapshot name cannot contain path separators."},
        {"", "Snapshot name must not be empty."},
        {".", "Snapshot name cannot be '.'."},
        {"..", "Snapshot name cannot be '..'."},
    };
    for (const auto& c : cases) {
        try {
            sanitizedSnapshotName(c.name);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
}
