// The console writer is what every process and test runs under: each row logs one message and
// reads back both streams.
#include "platform/log/ConsoleLog.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <string>

namespace {

// The three names differ only in their ending, which is what picks the stream.
Q_LOGGING_CATEGORY(systemLogCategory, "pelkovm.consolelogtest")
Q_LOGGING_CATEGORY(printedCategory, "pelkovm.consolelogtest.stdout")
Q_LOGGING_CATEGORY(nearlyPrintedCategory, "pelkovm.consolelogtest.stdoutish")

struct ConsoleCase {
    const char* name;
    // Q_LOGGING_CATEGORY defines a function, so a row can hold a pointer to it and the qC macros
    // call that pointer as they would the function's name.
    const QLoggingCategory& (*category)();
    QtMsgType type;
    const char* message;
    // Each row states both streams, so a line on the wrong one fails twice: missing here and
    // unexpected there.
    std::string standardOutput;
    std::string standardError;
};

void logOne(const ConsoleCase& row) {
    const QString message = QString::fromUtf8(row.message);
    switch (row.type) {
        case QtWarningMsg:
            // Without noquote, QDebug would put the QString in quotes and escape its control
            // characters, and the carriage return row could not match.
            qCWarning(row.category).noquote() << message;
            break;
        default:
            qCInfo(row.category).noquote() << message;
            break;
    }
}

class ConsoleLogTest : public ::testing::TestWithParam<ConsoleCase> {
protected:
    // Installing once per test does no harm: the handler is replaced by the same function.
    void SetUp() override { pelko::platform::installConsoleLog(); }
};

TEST_P(ConsoleLogTest, WritesEachMessageToItsStream) {
    const ConsoleCase& row = GetParam();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logOne(row);
    // Both captures end before the first expectation, so a failure report goes to the real streams
    // and not into the captured text.
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    const std::string standardOutput = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(standardOutput, row.standardOutput);
    EXPECT_EQ(standardError, row.standardError);
}

const ConsoleCase consoleCases[] = {
    {"SystemLogLineOnStandardError", systemLogCategory, QtInfoMsg, "PelkoVMHelper: started", "",
     "PelkoVMHelper: started\n"},
    {"WarningOnStandardError", systemLogCategory, QtWarningMsg, "link lost", "", "link lost\n"},
    {"PrintedLineOnStandardOutput", printedCategory, QtInfoMsg, "[FolderShareService] Added folder",
     "[FolderShareService] Added folder\n", ""},
    {"PrintedWarningStaysOnStandardOutput", printedCategory, QtWarningMsg, "Snapshot command failed: x",
     "Snapshot command failed: x\n", ""},
    {"OnlyTheWholeLastWordPrints", nearlyPrintedCategory, QtInfoMsg, "kept", "", "kept\n"},
    {"LeadingLineBreakKept", printedCategory, QtInfoMsg, "\n✅ Download complete!", "\n✅ Download complete!\n",
     ""},
    {"CarriageReturnRedrawsWithoutLineBreak", printedCategory, QtInfoMsg, "\r📥 50% (1 kB/2 kB)\x1b[K",
     "\r📥 50% (1 kB/2 kB)\x1b[K", ""},
    {"TextIsNotFormatted", printedCategory, QtInfoMsg, "100% %s %d", "100% %s %d\n", ""},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ConsoleLogTest, ::testing::ValuesIn(consoleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
