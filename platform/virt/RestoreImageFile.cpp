// Reading and writing restore image files. Reading never loads the payload; writing
// generates it in chunks, so images of many gigabytes need little memory.
#include "platform/virt/RestoreImageFile.h"

#include "platform/files/RegularFileReader.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtError.h"

#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace pelko::platform {

namespace {
// Turns a RestoreImageSpec into an image file and back. Writing checks the spec, builds the header
// in memory, then streams the payload chunk by chunk, with the boot block laid over the start of
// the generated pattern. Reading takes the header fields in the same order, checks each value
// before relying on it, and compares the file's length with the payload size the header gives. The
// two directions share no table of fields, so a change to the layout has to be made in both, and
// in the boot block where it repeats a field.
constexpr char kMagic[] = "PKVMIPSW";
constexpr char kBootMagic[] = "PKVMBOOT";
constexpr qsizetype kMagicSize = 8;
constexpr std::size_t kMaximumBuildLength = 255;
// Must stay a multiple of 8, because payloadChunk turns a chunk's offset into a word index by
// dividing by 8.
constexpr qint64 kChunkSize = 1 << 20;

template <typename T>
void append(QByteArray& out, T value) {
    // The number of bytes written follows from T alone, so callers name the type explicitly; a
    // deduced int would take 4 bytes where the format has 2.
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

// The payload's pattern: each 8-byte word is a hash of its index, so any range of
// the payload can be generated on its own.
std::uint64_t patternWord(std::uint64_t index) {
    std::uint64_t z = index + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The longest build gives 8 + 4 * 2 + 255 = 271 bytes, so the final resize only ever pads. The
// length is narrowed to 16 bits here, which relies on write() having checked it first.
QByteArray bootBlock(const RestoreImageSpec& spec) {
    QByteArray block(kBootMagic, kMagicSize);
    append<std::uint16_t>(block, spec.operatingSystemVersion.majorVersion);
    append<std::uint16_t>(block, spec.operatingSystemVersion.minorVersion);
    append<std::uint16_t>(block, spec.operatingSystemVersion.patchVersion);
    append<std::uint16_t>(block, spec.buildVersion.size());
    block.append(spec.buildVersion.data(), spec.buildVersion.size());
    block.resize(RestoreImageFile::bootBlockSize, '\0');
    return block;
}

// Bytes [offset, offset + size) of the payload; offset is a multiple of 8.
QByteArray payloadChunk(const QByteArray& boot, std::uint64_t offset, qint64 size) {
    QByteArray chunk(size, Qt::Uninitialized);
    char* out = chunk.data();
    for (qint64 i = 0; i < size; i += 8) {
        char word[8];
        // The byte order is fixed so that every host generates the same payload. These words are
        // little-endian, unlike the header's integers.
        qToLittleEndian(patternWord((offset + std::uint64_t(i)) / 8), word);
        // The last word may be cut short: a final chunk of 3 bytes takes only the first 3 bytes of
        // its word.
        std::memcpy(out + i, word, std::size_t(std::min<qint64>(8, size - i)));
    }
    if (offset < RestoreImageFile::bootBlockSize) {
        // Covers only the part of the boot block that falls within this chunk. With chunks of 1
        // MiB that is all 4096 bytes in the first chunk, and later chunks skip this step.
        const qint64 bootBytes = std::min<qint64>(size, qint64(RestoreImageFile::bootBlockSize - offset));
        std::memcpy(out, boot.constData() + offset, std::size_t(bootBytes));
    }
    return chunk;
}

bool versionFits(int number) {
    return number >= 0 && number <= std::numeric_limits<std::uint16_t>::max();
}

// Reads header fields in order and tells a short read apart from a bad value.
class HeaderReader {
public:
    // Keeps references only, so the file and the path must outlive the reader.
    HeaderReader(QFile& file, const std::filesystem::path& url) : m_file(file), m_url(url) {}

    QByteArray bytes(qint64 count) {
        const QByteArray data = m_file.read(count);
        if (data.size() != count) {
            // A short read with no device error means the file simply ended, which makes the image
            // invalid rather than unreadable.
            if (m_file.error() != QFileDevice::NoError)
                throw VirtError(VirtError::Code::restoreImageLoadFailed,
                                "The restore image '" + m_url.string() +
                                    "' could not be read: " + m_file.errorString().toStdString() + ".");
            throw VirtError(VirtError::Code::invalidRestoreImage,
                            "The restore image '" + m_url.string() + "' is truncated.");
        }
        return data;
    }
    template <typename T>
    T number() {
        // The temporary array lives until the end of the full expression, so the pointer into it
        // is still valid while the number is converted.
        return qFromBigEndian<T>(bytes(sizeof(T)).constData());
    }

private:
    QFile& m_file;
    const std::filesystem::path& m_url;
};
}  // namespace

RestoreImageFile RestoreImageFile::read(const std::filesystem::path& url) {
    const std::string path = url.string();
    const auto damaged = [&] {
        return VirtError(VirtError::Code::invalidRestoreImage,
                         "The restore image '" + path + "' is damaged.");
    };
    // The path comes from a VM's record, which may be someone else's: a FIFO or a device named
    // there is refused at once, never waited on.
    UniqueFd descriptor;
    try {
        descriptor = RegularFileReader::open(url, O_RDONLY, std::numeric_limits<std::size_t>::max());
    } catch (const RegularFileError& error) {
        throw VirtError(VirtError::Code::restoreImageLoadFailed,
                        "The restore image '" + path + "' could not be opened: " + error.reason() + ".");
    }
    QFile file;
    // The descriptor stays with `descriptor`, which is declared before the file and so outlives
    // it; the file must not close it as well.
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        throw VirtError(VirtError::Code::restoreImageLoadFailed,
                        "The restore image '" + path +
                            "' could not be opened: " + file.errorString().toStdString() + ".");
    // Read directly rather than through HeaderReader, so that a file shorter than 8 bytes is
    // reported as not being a restore image instead of as a truncated one.
    const QByteArray magic = file.read(kMagicSize);
    if (magic != QByteArray(kMagic, kMagicSize))
        throw VirtError(VirtError::Code::invalidRestoreImage,
                        "The file '" + path + "' is not a restore image.");

    HeaderReader reader(file, url);
    const auto version = reader.number<std::uint32_t>();
    // Checked before any other field, since the layout of what follows depends on the version.
    if (version != formatVersion)
        throw VirtError(VirtError::Code::invalidRestoreImage,
                        "The restore image '" + path + "' has format version " + std::to_string(version) +
                            ", which this host cannot read.");
    RestoreImageSpec spec;
    spec.operatingSystemVersion.majorVersion = reader.number<std::uint16_t>();
    spec.operatingSystemVersion.minorVersion = reader.number<std::uint16_t>();
    spec.operatingSystemVersion.patchVersion = reader.number<std::uint16_t>();
    const auto buildLength = reader.number<std::uint16_t>();
    if (buildLength == 0 || buildLength > kMaximumBuildLength)
        throw damaged();
    spec.buildVersion = reader.bytes(buildLength).toStdString();
    const auto minimumCPUs = reader.number<std::uint32_t>();
    // The upper bound keeps the conversion to int below from changing the value.
    if (minimumCPUs == 0 || minimumCPUs > std::uint32_t(std::numeric_limits<int>::max()))
        throw damaged();
    spec.minimumSupportedCPUCount = int(minimumCPUs);
    spec.minimumSupportedMemorySize = reader.number<std::uint64_t>();
    const auto modelLength = reader.number<std::uint16_t>();
    auto model = MacHardwareModel::fromDataRepresentation(reader.bytes(modelLength));
    if (!model)
        throw damaged();
    spec.hardwareModel = *model;
    spec.payloadSize = reader.number<std::uint64_t>();
    if (spec.payloadSize < bootBlockSize)
        throw damaged();

    // The header's length varies with the build and the hardware model, so the offset is wherever
    // reading stopped: 42 + 5 = 47 bytes plus the model's for a build of 5 bytes.
    const std::uint64_t payloadOffset = std::uint64_t(file.pos());
    const std::uint64_t fileSize = std::uint64_t(file.size());
    // The payload size comes from the file and may be any 64-bit number, so adding it to the
    // offset could wrap round. Subtracting the offset from the file's size avoids that sum.
    if (fileSize - payloadOffset < spec.payloadSize)
        throw VirtError(VirtError::Code::invalidRestoreImage,
                        "The restore image '" + path + "' is truncated.");
    if (fileSize - payloadOffset > spec.payloadSize)
        throw damaged();
    return RestoreImageFile(std::move(spec), payloadOffset);
}

void RestoreImageFile::write(const std::filesystem::path& url, const RestoreImageSpec& spec) {
    const auto refuse = [](const std::string& sentence) {
        return VirtError(VirtError::Code::invalidRestoreImage, sentence);
    };
    const OperatingSystemVersion& os = spec.operatingSystemVersion;
    // All the refusals come before the file is opened, so a refused spec leaves whatever is at the
    // path untouched.
    if (!versionFits(os.majorVersion) || !versionFits(os.minorVersion) || !versionFits(os.patchVersion))
        throw refuse("Each part of the operating system version must be between 0 and 65535.");
    if (spec.buildVersion.empty() || spec.buildVersion.size() > kMaximumBuildLength)
        throw refuse("The build version must be between 1 and 255 bytes long.");
    if (spec.minimumSupportedCPUCount < 1)
        throw refuse("The minimum CPU count must be at least 1.");
    if (spec.payloadSize < bootBlockSize)
        throw refuse("The payload must be at least " + std::to_string(bootBlockSize) + " bytes.");

    QByteArray header(kMagic, kMagicSize);
    append<std::uint32_t>(header, formatVersion);
    append<std::uint16_t>(header, os.majorVersion);
    append<std::uint16_t>(header, os.minorVersion);
    append<std::uint16_t>(header, os.patchVersion);
    append<std::uint16_t>(header, spec.buildVersion.size());
    header.append(spec.buildVersion.data(), spec.buildVersion.size());
    append<std::uint32_t>(header, spec.minimumSupportedCPUCount);
    append<std::uint64_t>(header, spec.minimumSupportedMemorySize);
    const QByteArray model = spec.hardwareModel.dataRepresentation();
    append<std::uint16_t>(header, model.size());
    header.append(model);
    append<std::uint64_t>(header, spec.payloadSize);

    // QSaveFile writes to a temporary file and puts it in place on commit. Leaving by an exception
    // destroys it uncommitted, which discards the partial image.
    QSaveFile file(QString::fromStdString(url.string()));
    // Captures the file by reference, so the message carries the error as it stands when the
    // lambda is called.
    const auto failed = [&] {
        return VirtError(VirtError::Code::internalError,
                         "The restore image '" + url.string() +
                             "' could not be written: " + file.errorString().toStdString() + ".");
    };
    if (!file.open(QIODevice::WriteOnly) || file.write(header) != header.size())
        throw failed();
    const QByteArray boot = bootBlock(spec);
    for (std::uint64_t offset = 0; offset < spec.payloadSize;) {
        // Only the last chunk can be shorter. A payload of 3 MiB + 3 bytes goes out as three full
        // chunks and one of 3 bytes, so each chunk starts on a multiple of 8.
        const qint64 size = qint64(std::min<std::uint64_t>(kChunkSize, spec.payloadSize - offset));
        if (file.write(payloadChunk(boot, offset, size)) != size)
            throw failed();
        offset += std::uint64_t(size);
    }
    // Buffered data may fail to reach the disk only now, so the image counts as written only once
    // this succeeds.
    if (!file.commit())
        throw failed();
}

}  // namespace pelko::platform
