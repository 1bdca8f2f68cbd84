#pragma once
// Test helper: the lines the process logs while it lives, from any thread, each with its level and
// category; how every test reads the console lines it expects.

#include <QString>
#include <QtGlobal>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelko::testing {

class LogCapture {
public:
    struct Line {
        QtMsgType type = QtDebugMsg;
        QString category;
        QString text;
    };

    // Each line is also handed to `onLine`, on the thread that logs it, which must not log itself.
    explicit LogCapture(std::function<void(const QString&)> onLine = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines logged so far, oldest first.
    std::vector<Line> lines() const;
    // The same, and forgets them: the next call gives only the lines logged after.
    std::vector<Line> take();
    // The texts of the lines that start with `prefix`, of level `type` when given, oldest first.
    std::vector<std::string> linesStartingWith(const QString& prefix,
                                               std::optional<QtMsgType> type = {}) const;
    // How many lines hold `part`.
    int count(const QString& part) const;
    // Every line's text, each ended by a new line: for a failure's message.
    std::string text() const;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

    QtMessageHandler m_previous = nullptr;
    std::function<void(const QString&)> m_onLine;
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

}  // namespace pelko::testing
