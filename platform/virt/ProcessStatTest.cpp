#include "platform/virt/ProcessStat.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <unistd.h>

#include <fstream>

namespace pelko::platform {
namespace {

TEST(ProcessStatTest, ReadsStateAndParentAfterTheCommandName) {
    const auto own = readProcessStat("/proc/self/stat");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->state, 'R');
    EXPECT_EQ(own->parent, ::getppid());

    QTemporaryDir folder;
    struct Row {
        const char* line;
        std::optional<ProcessStat> stat;
    };
    const Row rows[] = {
        {"42 (odd) name)) T 7 42 42 0", ProcessStat{'T', 7}},
        {"42 (sleepy) S 1 42", ProcessStat{'S', 1}},
        {"42 (cut short)", std::nullopt},
        {"42 (no parent) Z", std::nullopt},
        {"no parentheses at all", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const auto file = std::filesystem::path(folder.path().toStdString()) / "stat";
        std::ofstream(file) << row.line << "\n";
        EXPECT_EQ(readProcessStat(file), row.stat);
    }
    EXPECT_EQ(readProcessStat("/proc/0/stat"), std::nullopt);
}

}  // namespace
}  // namespace pelko::platform
