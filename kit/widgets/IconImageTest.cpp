// Icon pictures: what decodes, what is refused (no picture, a format this build cannot read, a
// picture that would need more memory than the limit), and the atomic PNG write.
#include "kit/widgets/IconImage.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTemporaryDir>

#include <fstream>
#include <functional>

namespace pelko::kit {
namespace {

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage solid(QColor color, QSize size = {8, 8}) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// A real PNG of grey pixels: a small file at any size (81 MB decoded at 9000 × 9000).
QByteArray greyPNG(int side) {
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(0);
    return encoded(image, "png");
}

struct DecodeRow {
    const char* name;
    // Made when the row runs, not when the tests are listed.
    std::function<QByteArray()> bytes;
    std::optional<QSize> size;
};

class IconImageDecodeTest : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(IconImageDecodeTest, DecodesOnlyPicturesWithinTheLimit) {
    const auto& row = GetParam();
    const auto image = IconImage::decode(row.bytes());
    EXPECT_EQ(image ? std::optional(image->size()) : std::nullopt, row.size);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IconImageDecodeTest,
    ::testing::Values(DecodeRow{"PNG", [] { return encoded(solid(Qt::red), "png"); }, QSize(8, 8)},
                      DecodeRow{"JPEG", [] { return encoded(solid(Qt::red), "jpg"); }, QSize(8, 8)},
                      DecodeRow{"Text", [] { return QByteArray("just some words"); }, std::nullopt},
                      DecodeRow{"Empty", [] { return QByteArray(); }, std::nullopt},
                      // The box header of a HEIC file: no decoder for it in this build.
                      DecodeRow{"HEIC",
                                [] {
                                    return QByteArray(
                                        "\0\0\0\x18"
                                        "ftypheic\0\0\0\0mif1heic",
                                        24);
                                },
                                std::nullopt},
                      DecodeRow{"BelowTheAllocationLimit", [] { return greyPNG(4000); }, QSize(4000, 4000)},
                      DecodeRow{"AboveTheAllocationLimit", [] { return greyPNG(9000); }, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IconImage, WritesAtMost1024PixelsOnTheLongestSideKeepingTheAspect) {
    QTemporaryDir directory;
    const std::filesystem::path file = directory.path().toStdString() + "/icon.png";
    const struct {
        QSize picture;
        QSize written;
    } rows[] = {{{1024, 1024}, {1024, 1024}}, {{3000, 1500}, {1024, 512}}, {{600, 2048}, {300, 1024}}};
    for (const auto& row : rows) {
        ASSERT_TRUE(IconImage::writePNG(solid(Qt::green, row.picture), file));
        EXPECT_EQ(IconImage::load(file)->size(), row.written)
            << row.picture.width() << "×" << row.picture.height();
    }
}

TEST(IconImage, WritesAPNGThatReadsBackUnscaledAndLeavesNoTemporaryFile) {
    QTemporaryDir directory;
    const std::filesystem::path file = directory.path().toStdString() + "/slot-icon-3.png";
    {
        std::ofstream old(file);
        old << "old";
    }
    const QImage picture = solid(Qt::blue, {300, 200});
    ASSERT_TRUE(IconImage::writePNG(picture, file));
    const auto back = IconImage::load(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), QSize(300, 200));
    EXPECT_EQ(back->pixelColor(150, 100), QColor(Qt::blue));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path().toStdString()),
                            std::filesystem::directory_iterator()),
              1);

    EXPECT_FALSE(IconImage::writePNG(QImage(), file));
    EXPECT_FALSE(IconImage::writePNG(picture, directory.path().toStdString() + "/missing/slot-icon-1.png"));
    EXPECT_EQ(IconImage::load(file)->size(), QSize(300, 200));
}

// A dropped or picked picture, given as bytes or as a file, comes out at the icon size.
TEST(IconImageTest, AnIconFromBytesOrAFileIsScaledToTheIconSize) {
    QTemporaryDir directory;
    const std::filesystem::path file = directory.path().toStdString() + "/wide.png";
    const QByteArray bytes = encoded(solid(Qt::red, {2048, 1024}), "png");
    std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());
    for (const IconImage::Source& source : {IconImage::Source(bytes), IconImage::Source(file)}) {
        const auto icon = IconImage::loadIcon(source);
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->size(), QSize(1024, 512));
    }
    EXPECT_FALSE(IconImage::loadIcon(QByteArray("not a picture")));
    EXPECT_FALSE(IconImage::loadIcon(std::filesystem::path(directory.path().toStdString() + "/missing.png")));
}

}  // namespace
}  // namespace pelko::kit
