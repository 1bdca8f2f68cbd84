/*
 * Decodes pictures from bytes or files and writes pictures out as PNG. Both kinds of input end in
 * the private read step, which checks the memory budget before any pixels are read. Failures come
 * back as an empty optional or false; readFile alone lets FileSystemError through to its caller.
 */
#include "kit/widgets/IconImage.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/FileSystemError.h"
#include "platform/images/DecodeBudget.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace pelko::kit {

std::optional<QImage> IconImage::decode(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    return read(buffer);
}

QByteArray IconImage::readFile(const std::filesystem::path& file) {
    const std::string bytes = readFileContents(file, fileSizeLimit);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

std::optional<QImage> IconImage::load(const std::filesystem::path& file) {
    try {
        return decode(readFile(file));
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

std::optional<QImage> IconImage::loadIcon(const Source& source) {
    // A source without bytes holds a path, the variant's only other alternative, so the std::get
    // on the next line matches.
    const auto* bytes = std::get_if<QByteArray>(&source);
    const auto image = bytes ? decode(*bytes) : load(std::get<std::filesystem::path>(source));
    if (!image)
        return std::nullopt;
    return scaledToIconSize(*image);
}

platform::OpenPanelOptions IconImage::openPanelOptions() {
    platform::OpenPanelOptions options;
    options.canChooseFiles = true;
    options.canChooseDirectories = false;
    options.message = "Choose an icon image for this VM";
    options.nameFilters = {"Images (*.png *.jpg *.jpeg *.tif *.tiff *.heic *.heif)"};
    return options;
}

std::optional<QByteArray> IconImage::pngData(const QImage& image) {
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}

// A null image has sides of 0 and comes back unchanged; pngData then turns it down. 3000 × 1500
// becomes 1024 × 512.
QImage IconImage::scaledToIconSize(const QImage& image) {
    if (image.width() <= largestSide && image.height() <= largestSide)
        return image;
    return image.scaled(largestSide, largestSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

bool IconImage::writePNG(const QImage& image, const std::filesystem::path& file) {
    // Encoding comes first, so a picture that cannot be encoded fails before the target is
    // touched.
    const auto bytes = pngData(scaledToIconSize(image));
    if (!bytes)
        return false;
    try {
        kit::writeFileAtomically(file, std::string_view(bytes->constData(), std::size_t(bytes->size())));
        return true;
    } catch (const kit::FileSystemError&) {
        return false;
    }
}

std::optional<QImage> IconImage::read(QIODevice& device) {
    QImageReader reader(&device);
    // The content decides the format, so a JPEG named .png still decodes.
    reader.setDecideFormatFromContent(true);
    // This must precede the read, which allocates the pixels. At one byte per pixel, 4000 × 4000
    // takes 16 MB and passes, while 9000 × 9000 takes 81 MB and is refused.
    if (!platform::fitsDecodeBudget(reader, allocationLimitMiB))
        return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    return image;
}

}  // namespace pelko::kit
