/*
 * Diverts Qt's process-wide message handler to the current capture, which stores each line and
 * then hands its text to the callback; the earlier handler does not see it. The global mutex
 * guards which capture is current and the member mutex guards its lines, taken in that order. The
 * searching methods work on a copy from lines().
 */
#include "platform/testing/LogCapture.h"

#include <utility>

namespace pelko::testing {

namespace {

// Guards the one capture: threads log while a capture comes and goes.
std::mutex captureMutex;
LogCapture* current = nullptr;

}  // namespace

LogCapture::LogCapture(std::function<void(const QString&)> onLine) : m_onLine(std::move(onLine)) {
    const std::lock_guard lock(captureMutex);
    current = this;
    m_previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture() {
    // Waits for a handle() still running on another thread; a later one finds no current capture
    // and drops its line.
    const std::lock_guard lock(captureMutex);
    qInstallMessageHandler(m_previous);
    current = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const std::lock_guard lock(captureMutex);
    if (!current)
        return;
    {
        const std::lock_guard linesLock(current->m_mutex);
        current->m_lines.push_back({type, QString::fromUtf8(context.category ? context.category : ""), text});
    }
    // m_mutex is released by now, so the callback may call lines(), but logging would lock
    // captureMutex twice on one thread.
    if (current->m_onLine)
        current->m_onLine(text);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    const std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<LogCapture::Line> LogCapture::take() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
}

std::vector<std::string> LogCapture::linesStartingWith(const QString& prefix,
                                                       std::optional<QtMsgType> type) const {
    std::vector<std::string> texts;
    for (const Line& line : lines())
        if (line.text.startsWith(prefix) && (!type || line.type == *type))
            texts.push_back(line.text.toStdString());
    return texts;
}

int LogCapture::count(const QString& part) const {
    int found = 0;
    for (const Line& line : lines())
        found += line.text.contains(part) ? 1 : 0;
    return found;
}

std::string LogCapture::text() const {
    std::string text;
    for (const Line& line : lines())
        text += line.text.toStdString() + "\n";
    return text;
}

}  // namespace pelko::testing
