/*
 * Prints download progress, redrawing one line on a terminal and writing separate, rate-limited
 * lines elsewhere.
 */
#include "app/restore/DownloadConsole.h"

#include "app/restore/ByteCountText.h"

#include <QLoggingCategory>

#include <unistd.h>

namespace pelko::app {

Q_LOGGING_CATEGORY(downloadConsole, "pelkovm.restore.download.stdout")

DownloadConsole::Output DownloadConsole::Output::standard() {
    return {.isTerminal = ::isatty(STDOUT_FILENO) == 1,
            .now = [] { return Clock::now(); },
            .write = [](const QString& message) { qCInfo(downloadConsole).noquote() << message; }};
}

DownloadConsole::DownloadConsole(Output output) : m_output(std::move(output)) {}

void DownloadConsole::progress(qint64 written, qint64 total, double bytesPerSecond) {
    const QString text = QString("📥 %1% (%2/%3) @ %4 MB/s")
                             .arg(int(double(written) / double(total) * 100.0))
                             .arg(byteCountText(written), byteCountText(total))
                             .arg(bytesPerSecond / 1048576.0, 0, 'f', 1);
    if (m_output.isTerminal) {
        // Returns to the line start and erases what a longer earlier text left behind.
        m_output.write("\r" + text + "\x1b[K");
        m_progressDrawn = true;
        return;
    }
    const Clock::time_point now = m_output.now();
    // The first progress is written at once; later ones within a second of the last written are
    // dropped.
    if (m_lastPlainProgress && now - *m_lastPlainProgress < std::chrono::seconds(1))
        return;
    m_lastPlainProgress = now;
    m_output.write(text);
}

void DownloadConsole::line(const QString& text) {
    // Moves off a drawn progress line once, clearing the flag so that following lines get no extra
    // break.
    m_output.write(std::exchange(m_progressDrawn, false) ? "\n" + text : text);
}

}  // namespace pelko::app
