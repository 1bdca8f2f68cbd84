#pragma once
// The pictures of VM rows: a bundle's "icon.png" decoded once per file version (path, modification
// time, size), under an allocation limit, already scaled to fill the row's icon box and clipped
// to its rounded corners. A missing or unreadable file has no picture.

#include <QDateTime>
#include <QHash>
#include <QPixmap>
#include <QString>

namespace pelko::app {

class VMIconCache {
public:
    static constexpr int boxSize = 64;
    static constexpr qreal cornerRadius = 11.5875;

    static VMIconCache& shared();

    // The picture for the bundle at the device pixel ratio; a null pixmap when it has none.
    QPixmap icon(const QString& bundlePath, qreal devicePixelRatio);

private:
    struct Entry {
        QDateTime modified;
        qint64 size = -1;
        qreal devicePixelRatio = 1;
        QPixmap picture;
    };
    static QPixmap decode(const QString& file, qreal devicePixelRatio);

    QHash<QString, Entry> m_entries;
};

}  // namespace pelko::app
