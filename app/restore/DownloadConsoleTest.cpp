/*
 * Replays timed progress updates and lines into a DownloadConsole whose clock is a variable and
 * whose output is a list, then compares the messages one by one, escape codes included. As time is
 * set by hand, the one-second limit of plain output is tested without waiting.
 */
#include "app/restore/DownloadConsole.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <ostream>
#include <variant>
#include <vector>

// Quotes the messages so that a failed comparison shows where one ends. GoogleTest finds this by
// argument-dependent lookup, hence the global namespace, where Qt's type is.
inline void PrintTo(const QStringList& lines, std::ostream* out) {
    *out << '"' << lines.join("\" \"").toStdString() << '"';
}

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

struct Progress {
    qint64 written;
    qint64 total;
    double bytesPerSecond;
};
struct Line {
    QString text;
};
struct Event {
    std::chrono::milliseconds at;
    std::variant<Progress, Line> what;
};

struct ConsoleCase {
    const char* name;
    bool isTerminal;
    std::vector<Event> events;
    QStringList written;  // the messages, as handed to the log
};

class DownloadConsoleTest : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(DownloadConsoleTest, WritesWhatTheOutputCanShow) {
    const ConsoleCase& c = GetParam();
    // The console reads this variable through a reference, so assigning to it moves the clock; it
    // has to outlive the console.
    DownloadConsole::Clock::time_point now{1h};
    QStringList written;
    DownloadConsole console({.isTerminal = c.isTerminal,
                             .now = [&] { return now; },
                             .write = [&](const QString& message) { written << message; }});
    const DownloadConsole::Clock::time_point start = now;
    for (const Event& event : c.events) {
        now = start + event.at;
        if (const auto* progress = std::get_if<Progress>(&event.what))
            console.progress(progress->written, progress->total, progress->bytesPerSecond);
        else
            console.line(std::get<Line>(event.what).text);
    }
    EXPECT_EQ(written, c.written);
}

// 10,485,760 of 25,000,000 is 41.9 percent, expected as 41: cut off, not rounded. Sizes count in
// millions of bytes, speeds in units of 1,048,576, so 12,345,678.9 reads 11.8 MB/s.
const Progress first{10'485'760, 25'000'000, 12'345'678.9};
const Progress second{20'971'520, 25'000'000, 66'000'000};
const Progress last{25'000'000, 25'000'000, 70'000'000};
const Line complete{"✅ Download complete!"};

// In the plain case the update at 100 ms is written, those at 600 and 1099 ms fall within its
// second, and 1100 ms is just late enough. The last one, at 1900 ms, is dropped although it stands
// at 100%.
INSTANTIATE_TEST_SUITE_P(
    Outputs, DownloadConsoleTest,
    ::testing::Values(
        // A terminal redraws one line in place; the next line of its own starts below it.
        ConsoleCase{"Terminal",
                    true,
                    {{0ms, Line{"📥 Resuming from 5 MB"}},
                     {100ms, first},
                     {200ms, second},
                     {300ms, last},
                     {300ms, complete}},
                    {"📥 Resuming from 5 MB", "\r📥 41% (10.5 MB/25 MB) @ 11.8 MB/s\x1b[K",
                     "\r📥 83% (21 MB/25 MB) @ 62.9 MB/s\x1b[K", "\r📥 100% (25 MB/25 MB) @ 66.8 MB/s\x1b[K",
                     "\n✅ Download complete!"}},
        // A file or a pipe gets plain lines, at most one a second.
        ConsoleCase{"NotATerminal",
                    false,
                    {{0ms, Line{"📥 Resuming from 5 MB"}},
                     {100ms, first},
                     {600ms, second},
                     {1099ms, second},
                     {1100ms, second},
                     {1900ms, last},
                     {1900ms, complete}},
                    {"📥 Resuming from 5 MB", "📥 41% (10.5 MB/25 MB) @ 11.8 MB/s",
                     "📥 83% (21 MB/25 MB) @ 62.9 MB/s", "✅ Download complete!"}}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::app
