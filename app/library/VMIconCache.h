#pragma once
// The pictures of VM rows: a bundle's "icon.png" decoded once per file version (path, modification
// time, size), under an allocation limit, already scaled to fill the row's icon box and clipped
// to its rounded corners. Decoding runs on a worker thread: until it is done the previous
// picture of the bundle (or none) is given, and `decoded` says when to ask again. A missing or
// unreadable file has no picture.

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <optional>

namespace pelko::app {

class VMIconCache : public QObject {
    Q_OBJECT
public:
    static constexpr int boxSize = 64;
    static constexpr qreal cornerRadius = 11.5875;

    static VMIconCache& shared();

    // The picture for the bundle at the device pixel ratio as far as it is decoded now; a null
    // pixmap when it has none (yet). Asks for the decoding of a new or changed file.
    QPixmap icon(const QString& bundlePath, qreal devicePixelRatio);

signals:
    // The decoding of the bundle's file ended, with a picture or without.
    void decoded(const QString& bundlePath);

private:
    // A file saved anew is a new file (a new inode), even within the same clock tick.
    struct Version {
        std::int64_t modifiedNanoseconds = -1;
        std::uint64_t inode = 0;
        qint64 size = -1;
        qreal devicePixelRatio = 1;
        bool operator==(const Version&) const = default;
    };
    struct Entry {
        Version shown;
        QPixmap picture;
        std::optional<Version> decoding;  // asked of the worker, not back yet
    };
    static QImage decode(const QString& file, qreal devicePixelRatio);
    void finished(const QString& bundlePath, const Version& version, const QImage& image);

    QHash<QString, Entry> m_entries;
};

}  // namespace pelko::app
