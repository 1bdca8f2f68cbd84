#pragma once
// The host's clipboard as the system uses it: data by type and a change count that every change
// raises, the system's own writes included, so that a reader can tell whether the content is
// still the one it dealt with. Built on QClipboard; main thread only.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>

class QClipboard;
class QMimeData;

namespace pelko::platform {

class Pasteboard : public QObject {
    Q_OBJECT

public:
    // The kinds of content the system moves, by their uniform type identifiers.
    enum class Type { png, tiff, plainText };

    // The clipboard of the desktop session. Throws std::logic_error without a QGuiApplication.
    static Pasteboard& general();

    explicit Pasteboard(QClipboard& clipboard, QObject* parent = nullptr);

    std::int64_t changeCount() const { return m_changeCount; }

    // Empties the clipboard; returns the new change count.
    std::int64_t clearContents();
    // Each adds its type to what the clipboard holds since clearContents (or replaces that type),
    // and raises the change count.
    void setData(const std::string& bytes, Type type);
    // Plain text, given in UTF-8.
    void setString(const std::string& text);

    // The bytes the clipboard holds for the type; none when it holds none.
    std::optional<std::string> data(Type type) const;
    // The plain text in UTF-8; none when there is none.
    std::optional<std::string> string() const;

signals:
    void changeCountChanged(std::int64_t changeCount);

private:
    // A new content holding the types we wrote, while they are still on the clipboard.
    QMimeData* contentSinceClear() const;
    void write(QMimeData* content);
    void clipboardChanged();

    QClipboard& m_clipboard;
    std::int64_t m_changeCount = 0;
    // What we last put on the clipboard, while it is still there: its own change signal is not
    // counted twice, and later types join it.
    QPointer<QMimeData> m_written;
};

}  // namespace pelko::platform
