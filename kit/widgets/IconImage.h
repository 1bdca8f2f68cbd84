#pragma once
// Pictures for the VM's icons: decoded from files, drops and the pasteboard under an allocation
// limit (a hostile file cannot make the helper allocate gigabytes), and written as PNG files
// atomically, so a reader never sees half a picture.

#include "platform/widgets/OpenPanel.h"

#include <QByteArray>
#include <QImage>

#include <filesystem>
#include <optional>
#include <variant>

class QIODevice;

namespace pelko::kit {

class IconImage {
public:
    // Where a picture comes from before it is decoded: a file, or the bytes a drop or the
    // pasteboard carries. Telling one apart is cheap; decoding it is not and belongs on a worker.
    using Source = std::variant<std::filesystem::path, QByteArray>;
    // Far above any icon, far below what would hurt.
    static constexpr int allocationLimitMiB = 64;
    // The longest side of a stored icon: the largest size the file managers draw.
    static constexpr int largestSide = 1024;
    // The largest picture file read: room for a photograph picked as an icon.
    static constexpr std::size_t fileSizeLimit = 64 << 20;

    // Nothing when the bytes are no picture this build can decode (HEIC among them) or one
    // that would need more memory than the limit.
    static std::optional<QImage> decode(const QByteArray& bytes);
    // Also nothing when the file is missing, not a regular file (a FIFO is never waited on) or
    // larger than `fileSizeLimit`.
    static std::optional<QImage> load(const std::filesystem::path& file);
    // The bytes of a picture file, read as `load` reads them. Throws FileSystemError.
    static QByteArray readFile(const std::filesystem::path& file);
    // What a dropped or picked picture becomes: decoded, then scaled to the icon size.
    static std::optional<QImage> loadIcon(const Source& source);
    // The open panel's choice of one picture file for a VM's icon.
    static platform::OpenPanelOptions openPanelOptions();

    // The picture itself when no side is longer than `largestSide`, else scaled down to that,
    // aspect kept.
    static QImage scaledToIconSize(const QImage& image);
    // The picture as PNG, unscaled; nothing when it cannot be encoded.
    static std::optional<QByteArray> pngData(const QImage& image);
    // Scaled to the icon size, then written to a temporary file beside the target and renamed
    // over it; false when anything failed, the old file then unchanged.
    static bool writePNG(const QImage& image, const std::filesystem::path& file);

private:
    static std::optional<QImage> read(QIODevice& device);
};

}  // namespace pelko::kit
