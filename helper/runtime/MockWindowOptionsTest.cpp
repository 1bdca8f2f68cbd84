/*
 * Checks how the mock window's switches are read and how the file names follow from the count. One
 * table covers defaults, repeated switches, missing or unreadable values and several panels at
 * once, comparing all five fields for every row. A second test sets the count directly, without
 * parsing.
 */
#include "helper/runtime/MockWindowOptions.h"

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

using Panel = MockWindowOptions::Panel;

TEST(MockWindowOptionsTest, ReadsTheSwitchesAsTheMockWindowTakesThem) {
    // Each row states all the fields, including those its switches should leave alone, so a switch
    // that changes a neighbouring field is noticed.
    struct Row {
        const char* name;
        QStringList arguments;
        QString wallpaper;
        std::optional<QString> contentImage;
        int count;
        bool strip;
        Panel panel;
    };
    // Repeats the struct's default instead of reading it from there, so a changed default shows up
    // as a failure.
    const QString sequoia = "Desktop-Sequoia";
    const Row rows[] = {
        {"only the mode", {"--ui-testing"}, sequoia, std::nullopt, 3, false, Panel::none},
        {"wallpaper last counts as absent",
         {"--ui-testing", "--wallpaper"},
         sequoia,
         std::nullopt,
         3,
         false,
         Panel::none},
        {"first occurrence counts",
         {"--wallpaper", "A", "--wallpaper", "B", "--content-image", "C"},
         "A",
         "C",
         3,
         false,
         Panel::none},
        {"one file", {"--queued-file-count", "1"}, sequoia, std::nullopt, 1, false, Panel::none},
        {"not a number", {"--queued-file-count", "lots"}, sequoia, std::nullopt, 3, false, Panel::none},
        {"negative", {"--queued-file-count", "-2"}, sequoia, std::nullopt, -2, false, Panel::none},
        {"signed", {"--queued-file-count", "+4"}, sequoia, std::nullopt, 4, false, Panel::none},
        {"strip", {"--strip-panel-items"}, sequoia, std::nullopt, 3, true, Panel::none},
        {"the table's order decides",
         {"--show-file-transfer", "--show-clipboard-prompt"},
         sequoia,
         std::nullopt,
         3,
         false,
         Panel::clipboardPrompt},
        {"port forward before folders",
         {"--show-shared-folders", "--show-port-forward"},
         sequoia,
         std::nullopt,
         3,
         false,
         Panel::portForward},
        {"folders", {"--show-shared-folders"}, sequoia, std::nullopt, 3, false, Panel::sharedFolders},
    };
    for (const Row& row : rows) {
        // Adds the row's name to each failure, since all rows run inside one test.
        SCOPED_TRACE(row.name);
        const auto options = MockWindowOptions::parse(row.arguments);
        EXPECT_EQ(options.wallpaper, row.wallpaper);
        EXPECT_EQ(options.contentImage, row.contentImage);
        EXPECT_EQ(options.queuedFileCount, row.count);
        EXPECT_EQ(options.stripPanelItems, row.strip);
        EXPECT_EQ(options.panel, row.panel);
    }
}

TEST(MockWindowOptionsTest, NamesTheOfferedFiles) {
    MockWindowOptions options;
    EXPECT_EQ(options.queuedFileNames(), (QStringList{"file-1.txt", "file-2.txt", "file-3.txt"}));
    // The parser lets a negative count through unchanged, so it is the naming that has to cope
    // with it and offer no files.
    options.queuedFileCount = -2;
    EXPECT_TRUE(options.queuedFileNames().isEmpty());
}

}  // namespace
}  // namespace pelko::helper
