/*
 * Encodes plain PNGs in memory and asks the budget check about them through a fresh reader each
 * time. The cases cover the limit's exact edge, bytes that are no picture, and the process-wide
 * allocation limit, which has to stay as it was.
 */
#include "platform/images/DecodeBudget.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

QByteArray png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::gray);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool fits(const QByteArray& bytes, int limitMiB) {
    // Declared before the reader, which keeps a pointer to it, so it is destroyed after it.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return fitsDecodeBudget(reader, limitMiB);
}

TEST(DecodeBudget, ComparesTheDecodedSizeWithTheLimit) {
    // 2560 x 1600 at four bytes is 16,384,000 bytes, or 15.625 MiB: over 8, within 16.
    struct Row {
        int width, height, limitMiB;
        bool fits;
    } const rows[] = {
        {1024, 1024, 4, true},   // exactly four mebibytes
        {1024, 1025, 4, false},  // one row more
        {2560, 1600, 8, false},
        {2560, 1600, 16, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(fits(png(row.width, row.height), row.limitMiB), row.fits)
            << row.width << "x" << row.height << " in " << row.limitMiB << " MiB";
}

TEST(DecodeBudget, APictureOfUnknownSizeDoesNotFit) {
    // The generous limit leaves the unreadable size as the reason for refusal.
    EXPECT_FALSE(fits("not a picture at all", 64));
}

// A small bound for one decode must leave every other decode of the process alone.
TEST(DecodeBudget, LeavesTheProcessWideLimitAlone) {
    const int before = QImageReader::allocationLimit();
    EXPECT_FALSE(fits(png(2560, 1600), 1));
    EXPECT_EQ(QImageReader::allocationLimit(), before);
    // The picture just refused at 1 MiB still decodes in full outside the check.
    QImage screen;
    EXPECT_TRUE(screen.loadFromData(png(2560, 1600), "PNG"));
}

}  // namespace
}  // namespace pelko::platform
