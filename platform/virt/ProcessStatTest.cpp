/*
 * Checks readProcessStat against the test's own process, whose parent is known, and against
 * made-up lines written to a temporary file.
 */
#include "platform/virt/ProcessStat.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <unistd.h>

#include <fstream>

namespace pelko::platform {
namespace {

TEST(ProcessStatTest, ReadsStateParentAndStartAfterTheCommandName) {
    const auto own = readProcessStat("/proc/self/stat");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->state, 'R');
    EXPECT_EQ(own->parent, ::getppid());
    EXPECT_GT(own->startTime, 0u);

    QTemporaryDir folder;
    struct Row {
        const char* line;
        std::optional<ProcessStat> stat;
    };
    // The first two lines end before the 22nd field, so the start stays 0; the third reaches it at
    // 31337. A line without a parent gives nothing.
    const Row rows[] = {
        {"42 (odd) name)) T 7 42 42 0", ProcessStat{'T', 7}},
        {"42 (sleepy) S 1 42", ProcessStat{'S', 1}},
        {"42 (a b) S 1 42 42 0 -1 4194560 90 0 0 0 1 2 0 0 20 0 1 0 31337 2269184 200",
         ProcessStat{'S', 1, 31337}},
        {"42 (cut short)", std::nullopt},
        {"42 (no parent) Z", std::nullopt},
        {"no parentheses at all", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const auto file = std::filesystem::path(folder.path().toStdString()) / "stat";
        // The temporary stream closes at the end of this statement, so the line is on file before
        // it is read.
        std::ofstream(file) << row.line << "\n";
        EXPECT_EQ(readProcessStat(file), row.stat);
    }
    EXPECT_EQ(readProcessStat("/proc/0/stat"), std::nullopt);
}

}  // namespace
}  // namespace pelko::platform
