#include "app/restore/DownloadHasher.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <filesystem>

namespace pelko::app {
namespace {

QByteArray bytesOf(qsizetype size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + i / 251);
    return bytes;
}

std::string sha1Of(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().toStdString();
}

std::shared_ptr<const QByteArray> piece(QByteArray bytes) {
    return std::make_shared<const QByteArray>(std::move(bytes));
}

// Pieces are hashed as they are handed over, before their writes are known to have succeeded; a
// write that fails takes the digest back to the bytes in the file, from a kept state when there is
// one and from the file otherwise, and the pieces after it are hashed on top.
TEST(DownloadHasherTest, ARewindLeavesTheDigestOfTheFileAndWhatFollows) {
    struct RewindCase {
        const char* name;
        int piecesBefore;  // pieces of 1000 bytes, all in the file
        int piecesLost;    // handed over after them, then their write failed
        qsizetype keptOfTheFirstLost;  // bytes of the first lost piece the file keeps after all
        bool fromKeptState;            // the file is not there to be read again
    };
    const RewindCase cases[] = {
        {"at the start of a recent piece", 3, 2, 0, true},
        {"at the very start", 0, 4, 0, true},
        {"inside a piece", 3, 2, 400, false},
        {"further back than the kept states", 2, int(DownloadHasher::checkpointCount) + 3, 0, false},
    };
    for (const RewindCase& c : cases) {
        QTemporaryDir folder;
        const QString path = folder.filePath("img.ipsw.download");
        QByteArray file;
        DownloadHasher hasher(path.toStdString());
        hasher.restartFromFile(0);
        for (int i = 0; i < c.piecesBefore + c.piecesLost; ++i) {
            const QByteArray bytes = bytesOf(1000, char(i));
            hasher.add(piece(bytes));
            if (i < c.piecesBefore)
                file += bytes;
            else if (i == c.piecesBefore)
                file += bytes.left(c.keptOfTheFirstLost);
        }
        if (!c.fromKeptState) {
            QFile written(path);
            ASSERT_TRUE(written.open(QIODevice::WriteOnly));
            written.write(file);
        }
        bool rewound = false;
        hasher.rewindTo(file.size(), [&] { rewound = true; });
        const QByteArray after = bytesOf(1500, 'r');
        hasher.add(piece(after));
        EXPECT_EQ(hasher.digestHex(), sha1Of(file + after)) << c.name;
        EXPECT_TRUE(rewound) << c.name;
    }
}

TEST(DownloadHasherTest, AFileThatCannotBeReadAgainFailsTheDigest) {
    QTemporaryDir folder;
    DownloadHasher hasher(folder.filePath("gone.download").toStdString());
    hasher.restartFromFile(0);
    hasher.add(piece(bytesOf(1000, 'a')));
    hasher.rewindTo(500, [] {});
    EXPECT_THROW(hasher.digestHex(), std::filesystem::filesystem_error);
    EXPECT_THROW(hasher.restartFromFile(10), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace pelko::app
