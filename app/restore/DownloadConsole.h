#pragma once
// The console lines of one download, on standard output. On a terminal the progress line is
// redrawn in place; anywhere else (a file, a pipe) each update is a plain line of its own, at most
// one a second, so that a log reads as lines rather than as carriage returns and escape codes.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace pelko::app {

class DownloadConsole {
public:
    using Clock = std::chrono::steady_clock;

    struct Output {
        bool isTerminal = false;
        std::function<Clock::time_point()> now;
        // Writes one message; a message that begins with a carriage return gets no line break.
        std::function<void(const QString&)> write;

        // Standard output, through the download's console category, and the steady clock.
        static Output standard();
    };

    explicit DownloadConsole(Output output = Output::standard());

    // "📥 <percent>% (<written>/<total>) @ <speed> MB/s".
    void progress(qint64 written, qint64 total, double bytesPerSecond);
    // A line of its own ("📥 Resuming from …", a notice, "✅ Download complete!"), below the
    // progress line when one is drawn on the terminal.
    void line(const QString& text);

private:
    Output m_output;
    bool m_progressDrawn = false;
    std::optional<Clock::time_point> m_lastPlainProgress;
};

}  // namespace pelko::app
