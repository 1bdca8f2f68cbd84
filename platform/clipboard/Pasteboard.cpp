// The change count follows QClipboard's change signal for the clipboard (not the selection). A
// write of ours counts once, at the write, whether or not the platform signals it at once.
#include "platform/clipboard/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <stdexcept>

namespace pelko::platform {

namespace {

// Plain text leaves the switch to share the last return. With no default case, a compiler can warn
// when a new Type is left out.
QString mimeTypeOf(Pasteboard::Type type) {
    switch (type) {
        case Pasteboard::Type::png:
            return QStringLiteral("image/png");
        case Pasteboard::Type::tiff:
            return QStringLiteral("image/tiff");
        case Pasteboard::Type::plainText:
            break;
    }
    return QStringLiteral("text/plain");
}

// The length is passed along, so zero bytes inside image data do not cut it short.
QByteArray bytesOf(const std::string& bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

Pasteboard& Pasteboard::general() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application)
        throw std::logic_error("The host clipboard needs a graphical application.");
    // The application owns the instance as its child. The QPointer turns null when that child is
    // deleted, so a later application gets a new one.
    static QPointer<Pasteboard> instance;
    if (!instance)
        instance = new Pasteboard(*QGuiApplication::clipboard(), application);
    return *instance;
}

Pasteboard::Pasteboard(QClipboard& clipboard, QObject* parent) : QObject(parent), m_clipboard(clipboard) {
    connect(&m_clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            clipboardChanged();
    });
}

void Pasteboard::clipboardChanged() {
    // The signal of our own write ends here, as write has already counted it. Any other change
    // forgets our content, so later writes do not build on it.
    if (m_written && m_clipboard.mimeData(QClipboard::Clipboard) == m_written)
        return;
    m_written = nullptr;
    ++m_changeCount;
    emit changeCountChanged(m_changeCount);
}

void Pasteboard::write(QMimeData* content) {
    // Set before setMimeData, which may signal the change at once: from a count of 5, write makes
    // it 6, clipboardChanged recognises the content and returns, and 6 is emitted once. The
    // clipboard takes ownership of the content.
    m_written = content;
    ++m_changeCount;
    m_clipboard.setMimeData(content, QClipboard::Clipboard);
    emit changeCountChanged(m_changeCount);
}

std::int64_t Pasteboard::clearContents() {
    // An empty content of our own, not QClipboard::clear, so that m_written is set and the next
    // types join it.
    write(new QMimeData);
    return m_changeCount;
}

QMimeData* Pasteboard::contentSinceClear() const {
    // A copy, since the clipboard owns the old content and may delete it when the new one is set.
    // The caller owns the result until write hands it over.
    auto* content = new QMimeData;
    if (m_written && m_clipboard.mimeData(QClipboard::Clipboard) == m_written)
        for (const QString& format : m_written->formats())
            content->setData(format, m_written->data(format));
    return content;
}

void Pasteboard::setData(const std::string& bytes, Type type) {
    auto* content = contentSinceClear();
    content->setData(mimeTypeOf(type), bytesOf(bytes));
    write(content);
}

void Pasteboard::setString(const std::string& text) {
    auto* content = contentSinceClear();
    // Bytes that are not valid UTF-8 become replacement characters here, whereas setData keeps
    // them as they are.
    content->setText(QString::fromUtf8(bytesOf(text)));
    write(content);
}

std::optional<std::string> Pasteboard::data(Type type) const {
    const QMimeData* content = m_clipboard.mimeData(QClipboard::Clipboard);
    // A type that is held but has no bytes passes this check and gives an empty string, not
    // nullopt.
    if (!content || !content->hasFormat(mimeTypeOf(type)))
        return std::nullopt;
    const QByteArray bytes = content->data(mimeTypeOf(type));
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<std::string> Pasteboard::string() const {
    const QMimeData* content = m_clipboard.mimeData(QClipboard::Clipboard);
    if (!content || !content->hasText())
        return std::nullopt;
    return content->text().toStdString();
}

}  // namespace pelko::platform
