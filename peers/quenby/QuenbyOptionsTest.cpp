// quenby's options as a user meets them: every command answers --help with its own usage on
// standard output, and wrong usage exits 2 with the usage on standard error, before anything is
// touched.
#include "peers/quenby/QuenbyTestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>

using pelko::testing::Outcome;
using pelko::testing::runToEnd;
namespace fs = std::filesystem;

namespace {

// Runs a table of command lines through one parameterized test, each row against the built program
// in a fresh, empty home folder. A row holds the arguments and what should come back: the exit
// status, the stream that speaks, its first line and, where wanted, the start of the usage after
// it. The test starts the program, waits for its result, picks the speaking stream by the row and
// requires the other one to be empty. It ends by checking that no VMs folder appeared in that
// home.
enum class Stream { out, err };

// The rows below fill this aggregate by position, so a new or moved field changes the meaning of
// their values.
struct OptionRow {
    const char* name;
    QStringList arguments;
    int exitCode;
    Stream stream;
    // The stream's first line, and the start of the usage that follows it ("" for none).
    std::string firstLine;
    // Empty skips the check of what follows the first line; it does not require that nothing
    // follows.
    std::string usage;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionRow. Without it a failure would print the row as raw bytes.
void PrintTo(const OptionRow& row, std::ostream* out) {
    *out << row.name;
}

// Has to stay above the table, which copies it while the file's globals are initialized in order
// of definition.
const std::string fullUsage = "usage: quenby COMMAND [ARGUMENTS]";

// Some rows pin a boundary. In "create --cpus 2" the 2 belongs to the option, so no name is left
// and the count is wrong. 1500M is about 1.46 GiB and is refused, while 8192M is exactly 8. A
// well-formed command for a VM that does not exist exits 1 without usage, not 2.
const OptionRow optionRows[] = {
    {"Help", {"--help"}, 0, Stream::out, fullUsage, ""},
    {"HelpWord", {"help"}, 0, Stream::out, fullUsage, ""},
    {"Version", {"--version"}, 0, Stream::out, "quenby " PELKO_TEST_VERSION, ""},
    {"Nothing", {}, 2, Stream::err, fullUsage, ""},
    {"UnknownCommand", {"frobnicate"}, 2, Stream::err, "Unknown command 'frobnicate'.", fullUsage},
    {"ListHelp",
     {"list", "--help"},
     0,
     Stream::out,
     "usage: quenby list                 the VMs in ~/VMs with their state",
     ""},
    {"StatusHelp",
     {"status", "-h"},
     0,
     Stream::out,
     "usage: quenby status NAME|PATH     the status report of one VM (a NAME is looked up in ~/VMs)",
     ""},
    {"CreateHelp",
     {"create", "--help"},
     0,
     Stream::out,
     "usage: quenby create NAME [--restore-image PATH] [--cpus N] [--memory SIZE] [--disk SIZE]",
     ""},
    {"InstallHelp",
     {"install", "--help"},
     0,
     Stream::out,
     "usage: quenby install NAME|PATH    install macOS into a VM from its restore image",
     ""},
    {"StartHelp",
     {"start", "--help"},
     0,
     Stream::out,
     "usage: quenby start NAME|PATH [--headless] [--shared-folder PATH[:ro]]",
     ""},
    {"ResumeHelp",
     {"resume", "Demo", "--help"},
     0,
     Stream::out,
     "usage: quenby resume NAME|PATH [--headless] [--shared-folder PATH[:ro]]",
     ""},
    {"StopHelp", {"stop", "--help"}, 0, Stream::out, "usage: quenby stop NAME|PATH [--timeout SECONDS]", ""},
    {"RenameHelp", {"rename", "--help"}, 0, Stream::out, "usage: quenby rename NAME|PATH NEW-NAME", ""},
    {"CloneHelp", {"clone", "--help"}, 0, Stream::out, "usage: quenby clone NAME|PATH NEW-NAME", ""},
    {"DeleteHelp",
     {"delete", "--help"},
     0,
     Stream::out,
     "usage: quenby delete NAME|PATH     move a VM that is not running to the Trash",
     ""},
    {"SnapshotHelp",
     {"snapshot", "--help"},
     0,
     Stream::out,
     "usage: quenby snapshot create|revert|delete NAME|PATH SNAPSHOT",
     ""},
    {"DiscardSuspendHelp",
     {"discard-suspend", "--help"},
     0,
     Stream::out,
     "usage: quenby discard-suspend NAME|PATH",
     ""},
    {"UnknownOption", {"list", "--all"}, 2, Stream::err, "Unknown option 'all'.", "usage: quenby list"},
    {"UnknownOptionOfResume",
     {"resume", "Demo", "--window"},
     2,
     Stream::err,
     "Unknown option 'window'.",
     "usage: quenby resume"},
    {"MissingValue",
     {"create", "Dev", "--cpus"},
     2,
     Stream::err,
     "Missing value after '--cpus'.",
     "usage: quenby create"},
    {"MissingSharedFolder",
     {"start", "Demo", "--shared-folder"},
     2,
     Stream::err,
     "Missing value after '--shared-folder'.",
     "usage: quenby start"},
    {"ValueOfAFlag",
     {"start", "Demo", "--headless=yes"},
     2,
     Stream::err,
     "Unexpected value after '--headless'.",
     "usage: quenby start"},
    {"NoName",
     {"create", "--cpus", "2"},
     2,
     Stream::err,
     "Wrong number of arguments for 'create'.",
     "usage: quenby create"},
    {"TwoNames",
     {"start", "a", "b"},
     2,
     Stream::err,
     "Wrong number of arguments for 'start'.",
     "usage: quenby start"},
    {"StatusWithoutName",
     {"status"},
     2,
     Stream::err,
     "Wrong number of arguments for 'status'.",
     "usage: quenby status"},
    {"SnapshotListTooMany",
     {"snapshot", "list", "Dev", "x"},
     2,
     Stream::err,
     "Wrong number of arguments for 'snapshot list'.",
     "usage: quenby snapshot"},
    {"NotASize",
     {"create", "Dev", "--memory", "lots"},
     2,
     Stream::err,
     "Unrecognized size 'lots'. Use values like 64G, 8192M, or 65536.",
     "usage: quenby create"},
    {"NotWholeGiB",
     {"create", "Dev", "--memory", "1500M"},
     2,
     Stream::err,
     "--memory expects a whole number of GiB, such as 8G or 8192M, not '1500M'.",
     "usage: quenby create"},
    {"NotACount",
     {"create", "Dev", "--cpus", "two"},
     2,
     Stream::err,
     "--cpus expects a whole number, not 'two'.",
     "usage: quenby create"},
    {"NotSeconds",
     {"stop", "Demo", "--timeout", "soon"},
     2,
     Stream::err,
     "--timeout expects a number of seconds, not 'soon'.",
     "usage: quenby stop"},
    {"EmptyName", {"start", ""}, 2, Stream::err, "The VM name must not be empty.", "usage: quenby start"},
    {"TwoRuntimeFolders",
     {"start", "Demo", "--shared-folder", "/a", "--shared-folder", "/b"},
     2,
     Stream::err,
     "Only one --shared-folder may be given.",
     "usage: quenby start"},
    {"AMissingVMIsNoUsageError",
     {"status", "Gone"},
     1,
     Stream::err,
     "VM bundle '<home>/VMs/Gone.PelkoVM' does not exist.",
     ""},
};

class QuenbyOptions : public ::testing::TestWithParam<OptionRow> {
protected:
    // GoogleTest builds a new fixture for each row, so no row sees files left by another; the
    // folder is removed with the fixture.
    QTemporaryDir m_home;
};

TEST_P(QuenbyOptions, AnswerOnTheRightStreamWithTheRightStatus) {
    const OptionRow& row = GetParam();
    auto environment = QProcessEnvironment::systemEnvironment();
    // Set only in the child's environment, so the VMs folder it looks in lies under the temporary
    // home and not under that of whoever runs the tests.
    environment.insert("HOME", m_home.path());
    const Outcome outcome = runToEnd(QUENBY_PATH, row.arguments, environment);

    EXPECT_EQ(outcome.exitCode, row.exitCode);
    const std::string& spoken = row.stream == Stream::out ? outcome.out : outcome.err;
    EXPECT_EQ(row.stream == Stream::out ? outcome.err : outcome.out, "");
    std::string firstLine = row.firstLine;
    // The table is built before the home folder exists, so a row writes <home> for it. With a home
    // of /tmp/x, '<home>/VMs/Gone.PelkoVM' becomes '/tmp/x/VMs/Gone.PelkoVM'. Only the first
    // occurrence is replaced; 6 is the length of the placeholder.
    if (const auto at = firstLine.find("<home>"); at != std::string::npos)
        firstLine.replace(at, 6, m_home.path().toStdString());
    // Compares the whole line, not a prefix. Output without a newline counts as one line, since
    // substr then takes all of it.
    EXPECT_EQ(spoken.substr(0, spoken.find('\n')), firstLine);
    if (!row.usage.empty()) {
        // Without a newline, npos + 1 wraps to 0 and rest is the whole output, so substr does not
        // throw and the comparison below decides.
        const std::string rest = spoken.substr(spoken.find('\n') + 1);
        // Only a prefix is compared, so a row can give "usage: quenby list" and leave out the
        // description after it. Output shorter than the prefix fails the comparison.
        EXPECT_EQ(rest.substr(0, row.usage.size()), row.usage) << spoken;
    }
    EXPECT_FALSE(fs::exists(fs::path(m_home.path().toStdString()) / "VMs")) << "nothing was touched";
}

// The row's name becomes the end of the test's name, so names have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, QuenbyOptions, ::testing::ValuesIn(optionRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
