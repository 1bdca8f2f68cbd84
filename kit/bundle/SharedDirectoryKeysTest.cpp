// Folder names in the guest: the plain rule where names don't collide, and no folder lost
// where a generated name meets a real one.
#include "kit/bundle/SharedDirectoryKeys.h"

#include <gtest/gtest.h>

using namespace pelko::kit;

TEST(SharedDirectoryKeys, EveryFolderGetsItsOwnKey) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> keys;
    } cases[] = {
        {{}, {}},
        {{"/a/Projects", "/b/Docs"}, {"Projects", "Docs"}},
        {{"/a/Projects", "/b/Projects", "/c/Projects"}, {"Projects", "Projects-2", "Projects-3"}},
        {{"/a/Projects/", "/b/Projects"}, {"Projects", "Projects-2"}},
        // A folder really named like a generated key keeps its name; the duplicate moves on.
        {{"/a/Projects", "/b/Projects", "/c/Projects-2"}, {"Projects", "Projects-3", "Projects-2"}},
        {{"/c/Projects-2", "/a/Projects", "/b/Projects"}, {"Projects-2", "Projects", "Projects-3"}},
        {{"/a/P", "/b/P", "/c/P-2", "/d/P"}, {"P", "P-3", "P-2", "P-4"}},
        {{"/a/P-2", "/b/P-2", "/c/P", "/d/P"}, {"P-2", "P-2-2", "P", "P-3"}},
        // The same folder twice is still two entries.
        {{"/a/Docs", "/a/Docs"}, {"Docs", "Docs-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.paths));
        EXPECT_EQ(sharedDirectoryKeys(c.paths), c.keys);
    }
}
