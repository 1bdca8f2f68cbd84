/*
 * Runs tables of command lines through LaunchArguments::parse and LaunchArguments::check. The rows
 * hold only what follows the program, and the tests put a fixed program path in front, since both
 * functions take the list as the process got it. The first suite compares the whole parsed value
 * and the name derived from it, with /tmp as the current directory so that relative paths have one
 * known result. The second expects either no exception or one exact sentence. Between them they
 * show that parse passes over what check refuses.
 */
#include "helper/runtime/LaunchArguments.h"

#include "platform/text/ByteText.h"

#include <gtest/gtest.h>

#include <QDir>

namespace pelko::helper {
namespace {

// Stands for the helper's own application in every row, so a row without a usable "--vm-bundle"
// must give "/Users/x/VMs/Work.PelkoVM", two levels up.
const std::filesystem::path helperCopy = "/Users/x/VMs/Work.PelkoVM/Helper/Work.app";

// The rows fill `expected` by position: mock mode, bundle path, recovery. What a row leaves out
// keeps its default, and reordering the fields of LaunchArguments would change what the rows mean.
struct ArgumentsRow {
    const char* name;
    QStringList arguments;  // after the program
    LaunchArguments expected;
    std::string vmName;
};

class LaunchArgumentsTest : public ::testing::TestWithParam<ArgumentsRow> {
protected:
    // The current directory belongs to the whole process, so it is saved here and put back after
    // each row to keep other tests unaffected.
    void SetUp() override {
        m_previous = QDir::currentPath();
        QDir::setCurrent(QStringLiteral("/tmp"));
    }
    void TearDown() override { QDir::setCurrent(m_previous); }
    QString m_previous;
};

TEST_P(LaunchArgumentsTest, SettlesTheBundle) {
    const auto& row = GetParam();
    const auto parsed = LaunchArguments::parse(
        QStringList{QStringLiteral("/some/PelkoVMHelper")} + row.arguments, helperCopy);
    // Compares every field, so a recovery flag or mock mode set by mistake fails the row too.
    EXPECT_EQ(parsed, row.expected);
    EXPECT_EQ(parsed.vmName(), row.vmName);
}

// The last argument turns the row's name into the test's name, so names must be unique and made of
// characters GoogleTest accepts there, without spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchArgumentsTest,
    ::testing::Values(
        ArgumentsRow{"BundleGiven",
                     {"--vm-bundle", "/Users/x/VMs/Dev.PelkoVM"},
                     {false, "/Users/x/VMs/Dev.PelkoVM"},
                     "Dev"},
        ArgumentsRow{
            "NoBundleUsesTheFolderAboveTheHelperCopy", {}, {false, "/Users/x/VMs/Work.PelkoVM"}, "Work"},
        ArgumentsRow{
            "BundleSwitchLastIsLikeNone", {"--vm-bundle"}, {false, "/Users/x/VMs/Work.PelkoVM"}, "Work"},
        ArgumentsRow{"TheFirstBundleWins",
                     {"--vm-bundle", "/a/One.PelkoVM", "--vm-bundle", "/a/Two.PelkoVM"},
                     {false, "/a/One.PelkoVM"},
                     "One"},
        ArgumentsRow{"RelativeWithTrailingSlash",
                     {"--vm-bundle", "Work.PelkoVM/"},
                     {false, "/tmp/Work.PelkoVM"},
                     "Work"},
        ArgumentsRow{"DotComponentsRemoved",
                     {"--vm-bundle", "/a/./b/../Work.PelkoVM"},
                     {false, "/a/Work.PelkoVM"},
                     "Work"},
        ArgumentsRow{"RecoveryAnywhere",
                     {"--recovery", "--vm-bundle", "/a/Work.PelkoVM"},
                     {false, "/a/Work.PelkoVM", true},
                     "Work"},
        ArgumentsRow{"OtherArgumentsIgnored",
                     {"-psn_0_1234", "--vm-bundle", "/a/W.x.PelkoVM", "--verbose"},
                     {false, "/a/W.x.PelkoVM"},
                     "W.x"},
        // As the helper's main takes it: each byte kept, so that the path names its bundle.
        ArgumentsRow{"BundlePathNotUTF8",
                     {"--vm-bundle", platform::textOfBytes("/a/T\x9b\xff.PelkoVM")},
                     {false, "/a/T\x9b\xff.PelkoVM"},
                     "T\x9b\xff"},
        ArgumentsRow{
            "UITestingWins", {"--vm-bundle", "/a/Work.PelkoVM", "--recovery", "--ui-testing"}, {true}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct CheckRow {
    const char* name;
    QStringList arguments;  // after the program
    // The sentence of the usage error; empty for a command line the helper follows.
    const char* error;
};

// GoogleTest finds this by its parameter type and prints the row's name instead of the raw bytes
// of the struct.
void PrintTo(const CheckRow& row, std::ostream* out) {
    *out << row.name;
}

class LaunchArgumentsCheckTest : public ::testing::TestWithParam<CheckRow> {};

TEST_P(LaunchArgumentsCheckTest, RefusesWhatItDoesNotKnow) {
    const auto& row = GetParam();
    const QStringList arguments = QStringList{QStringLiteral("/some/PelkoVMHelper")} + row.arguments;
    if (std::string(row.error).empty()) {
        EXPECT_NO_THROW(LaunchArguments::check(arguments));
        return;
    }
    // Caught by hand because the sentence itself is compared, and EXPECT_THROW would check only
    // the type. The failure after the call is reached only when nothing was thrown.
    try {
        LaunchArguments::check(arguments);
        ADD_FAILURE() << "accepted";
    } catch (const LaunchArgumentsError& error) {
        EXPECT_EQ(std::string(error.what()), row.error);
    }
}

// The sentences about options are the Qt parser's own text, passed on unchanged, while "Unexpected
// argument" is worded by check. "--recovery=yes" is refused because that option takes no value.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchArgumentsCheckTest,
    ::testing::Values(
        // What the main application and the Parts give.
        CheckRow{"BundleAndRecovery", {"--vm-bundle", "/a/Work.PelkoVM", "--recovery"}, ""},
        CheckRow{"Nothing", {}, ""}, CheckRow{"BundleSwitchLast", {"--recovery", "--vm-bundle"}, ""},
        CheckRow{"TwoBundles", {"--vm-bundle", "/a/One.PelkoVM", "--vm-bundle", "/a/Two.PelkoVM"}, ""},
        CheckRow{"MockWindowSwitches",
                 {"--ui-testing", "--wallpaper", "Dark", "--content-image", "x", "--queued-file-count", "2",
                  "--strip-panel-items", "--show-clipboard-prompt", "--show-port-forward",
                  "--show-file-transfer", "--show-shared-folders"},
                 ""},
        CheckRow{"MockSwitchLastCountsAsAbsent", {"--ui-testing", "--wallpaper"}, ""},
        // What it does not know.
        CheckRow{"Misspelt", {"--vm-bundel", "/a/Work.PelkoVM"}, "Unknown option 'vm-bundel'."},
        CheckRow{"ShortUnknown", {"-x"}, "Unknown option 'x'."},
        CheckRow{"Positional", {"/a/Work.PelkoVM"}, "Unexpected argument '/a/Work.PelkoVM'."},
        CheckRow{"ValueOfASwitch", {"--recovery=yes"}, "Unexpected value after '--recovery'."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
