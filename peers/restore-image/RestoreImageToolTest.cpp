// Runs the built pelkovm-restore-image as a user would: its options, exit status and output
// streams, and the image it writes.
#include "platform/virt/RestoreImageFile.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// What one run of the tool left behind: its exit status and the full text of both streams.
struct Outcome {
    int exitCode;
    std::string out, err;
};

// The working directory matters: rows name relative outputs such as "a.ipsw", which then land in
// the test's temporary folder. The wait is in milliseconds, one minute at most.
Outcome runTool(const QStringList& arguments, const QString& workingDirectory) {
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    process.start(RESTORE_IMAGE_PATH, arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

// One command line and the answer expected of it.
struct OptionRow {
    // Also becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    QStringList arguments;
    int exitCode;
    // The first line of the stream that speaks; the other stays empty.
    std::string firstLine;
    bool onStandardOutput;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in messages instead
// of dumping the bytes of the struct.
void PrintTo(const OptionRow& row, std::ostream* out) {
    *out << row.name;
}

// Rows with status 2 must also be followed by the usage on standard error. KitSizeText is the row
// that really writes an image: "1mb" and "2gb" come back as "1 MiB" and "2 GiB", while the
// version, build and CPU count in its sentence are the defaults of the spec, so changing a default
// changes this row.
const OptionRow optionRows[] = {
    {"Help",
     {"--help"},
     0,
     "usage: pelkovm-restore-image OUT.ipsw [--os-version 15.1.0] [--build 24B83] [--min-cpus N]",
     true},
    {"ShortHelp",
     {"-h"},
     0,
     "usage: pelkovm-restore-image OUT.ipsw [--os-version 15.1.0] [--build 24B83] [--min-cpus N]",
     true},
    {"Version", {"--version"}, 0, "pelkovm-restore-image " PELKO_TEST_VERSION, true},
    {"NoOutput", {}, 2, "pelkovm-restore-image: The output path is missing.", false},
    {"TwoOutputs",
     {"a.ipsw", "b.ipsw"},
     2,
     "pelkovm-restore-image: Only one output path may be given.",
     false},
    {"UnknownOption", {"a.ipsw", "--colour"}, 2, "pelkovm-restore-image: Unknown option 'colour'.", false},
    {"MissingValue",
     {"a.ipsw", "--payload"},
     2,
     "pelkovm-restore-image: Missing value after '--payload'.",
     false},
    {"BadSize",
     {"a.ipsw", "--payload", "12x"},
     2,
     "pelkovm-restore-image: Unrecognized size '12x'. Use values like 64G, 8192M, or 65536.",
     false},
    {"FractionalSize",
     {"a.ipsw", "--min-memory", "1.5G"},
     2,
     "pelkovm-restore-image: Could not parse size from '1.5G'.",
     false},
    {"KitSizeText",
     {"a.ipsw", "--payload", "1mb", "--min-memory", "2gb"},
     0,
     "Wrote a.ipsw: macOS 15.1.0 (24B83), at least 2 CPUs and 2 GiB of memory, 1 MiB payload.",
     true},
    {"BadCPUs",
     {"a.ipsw", "--min-cpus", "0"},
     2,
     "pelkovm-restore-image: --min-cpus expects a whole number of at least 1, not '0'.",
     false},
};

class RestoreImageToolOptions : public ::testing::TestWithParam<OptionRow> {};

// Runs once for each row, checking the status, the first line of the speaking stream and the
// silence of the other.
TEST_P(RestoreImageToolOptions, AnswerOnTheRightStreamWithTheRightStatus) {
    const OptionRow& row = GetParam();
    // A new folder for each row, removed at the end of the test with any image written into it.
    QTemporaryDir folder;
    const Outcome outcome = runTool(row.arguments, folder.path());
    EXPECT_EQ(outcome.exitCode, row.exitCode);
    const std::string& spoken = row.onStandardOutput ? outcome.out : outcome.err;
    const std::string& silent = row.onStandardOutput ? outcome.err : outcome.out;
    // Without a line break find() gives npos, and substr then keeps the whole text.
    EXPECT_EQ(spoken.substr(0, spoken.find('\n')), row.firstLine);
    EXPECT_EQ(silent, "");
    // The leading line break in the search text requires the usage to start a line of its own
    // after the error sentence.
    if (row.exitCode == 2) {
        EXPECT_NE(outcome.err.find("\nusage: pelkovm-restore-image OUT.ipsw"), std::string::npos)
            << outcome.err;
    }
}

// The generator names each case after its row, as in
// "Rows/RestoreImageToolOptions.AnswerOnTheRightStreamWithTheRightStatus/Help", instead of by
// index.
INSTANTIATE_TEST_SUITE_P(Rows, RestoreImageToolOptions, ::testing::ValuesIn(optionRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The README's first step on a fresh home, where "Downloads" does not exist yet.
TEST(RestoreImageTool, MakesTheMissingFolderOfTheImage) {
    // Starts empty, so the tool has to make "Downloads" before it can write.
    QTemporaryDir home;
    const fs::path image = fs::path(home.path().toStdString()) / "Downloads" / "Sequoia.ipsw";
    const Outcome outcome = runTool({QString::fromStdString(image.string())}, home.path());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // Reading the file back shows that it parses as an image, not just that it exists; the build
    // is the default, as no --build was given.
    EXPECT_EQ(pelko::platform::RestoreImageFile::read(image).spec().buildVersion, "24B83");
}

}  // namespace
