/*
 * Reads descriptions of restore images from text and publishes them as a property-list feed.
 * parseCatalogImage fills a spec from the colon-separated fields; writeCatalog makes the files
 * that are not there yet and lists every image with its address, version, build and SHA-1. Each
 * file must exist before its entry is written, because the digest is taken from the file on disk.
 */
#include "peers/feed/FeedCatalog.h"

#include "platform/files/SHA1Digest.h"
#include "platform/virt/RestoreImageFile.h"

#include <QSaveFile>
#include <QXmlStreamWriter>

#include <charconv>
#include <stdexcept>

namespace pelko::feed {

namespace {

// Keeps empty fields and returns at least one, even for empty text, so callers may read the first
// without a check. "a::b" gives "a", "" and "b".
std::vector<std::string> splitFields(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

std::uint64_t parseNumber(const std::string& text, const std::string& whole) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("'" + whole + "' has '" + text + "' where a number belongs.");
    return value;
}

std::uint64_t parseSize(std::string text, const std::string& whole) {
    std::uint64_t unit = 1;
    if (!text.empty() && std::string("KMG").find(char(std::toupper(text.back()))) != std::string::npos) {
        // The letter's place in "KMG" sets the power of 1024. For "64M" the place is 1, the unit
        // is 1 shifted by 20 bits, or 1048576, and the size is 67108864. Small letters work too.
        unit = std::uint64_t(1) << (10 * (1 + std::string("KMG").find(char(std::toupper(text.back())))));
        text.pop_back();
    }
    return parseNumber(text, whole) * unit;
}

}  // namespace

CatalogImage parseCatalogImage(const std::string& text) {
    const std::vector<std::string> fields = splitFields(text, ':');
    CatalogImage image;
    image.fileName = fields[0];
    // Six characters are the least that leave a name before ".ipsw". This test comes first because
    // the substr after it would throw on a shorter name. Slashes and a leading dot are refused, so
    // the image lands directly in the folder under a name that is not hidden.
    if (image.fileName.size() < 6 || image.fileName.substr(image.fileName.size() - 5) != ".ipsw" ||
        image.fileName.find('/') != std::string::npos || image.fileName[0] == '.' || fields.size() > 4)
        throw std::invalid_argument("'" + text + "' is not NAME.ipsw[:VERSION[:BUILD[:PAYLOAD]]].");
    if (fields.size() > 1) {
        const std::vector<std::string> version = splitFields(fields[1], '.');
        if (version.size() > 3)
            throw std::invalid_argument("'" + text + "' has a version of more than three numbers.");
        int* parts[] = {&image.spec.operatingSystemVersion.majorVersion,
                        &image.spec.operatingSystemVersion.minorVersion,
                        &image.spec.operatingSystemVersion.patchVersion};
        // Numbers left out count as zero, so "15.1" becomes 15, 1, 0. An empty part, as in
        // "15..1", is refused by parseNumber.
        for (int i = 0; i < 3; ++i)
            *parts[i] = i < int(version.size()) ? int(parseNumber(version[i], text) & 0xffff) : 0;
    }
    if (fields.size() > 2)
        image.spec.buildVersion = fields[2];
    if (fields.size() > 3)
        image.spec.payloadSize = parseSize(fields[3], text);
    return image;
}

void writeCatalog(const std::filesystem::path& root, const std::vector<CatalogImage>& images,
                  const std::string& baseURL) {
    // QSaveFile collects the feed in a temporary file and replaces "ipsw.xml" only on commit. If
    // anything throws before that, the former feed stays as it was.
    QSaveFile feed(QString::fromStdString((root / "ipsw.xml").string()));
    if (!feed.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write " + feed.fileName().toStdString() + ".");
    QXmlStreamWriter xml(&feed);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement("plist");
    xml.writeAttribute("version", "1.0");
    xml.writeStartElement("dict");
    xml.writeTextElement("key", "RestoreImages");
    xml.writeStartElement("array");
    for (const CatalogImage& image : images) {
        const std::filesystem::path file = root / image.fileName;
        // A file already there is never rewritten. Its SHA-1 is that of its real bytes, while
        // version and build come from the spec.
        if (!std::filesystem::exists(file))
            platform::RestoreImageFile::write(file, image.spec);
        const auto& os = image.spec.operatingSystemVersion;
        std::string version = std::to_string(os.majorVersion) + "." + std::to_string(os.minorVersion);
        // A zero patch number is left out: 15.1.0 is listed as "15.1", but 15.1.2 in full.
        if (os.patchVersion != 0)
            version += "." + std::to_string(os.patchVersion);
        xml.writeStartElement("dict");
        // The file name is joined directly to the address, so `baseURL` must end in a slash.
        const std::pair<const char*, std::string> fields[] = {
            {"FirmwareURL", baseURL + image.fileName},
            {"ProductVersion", version},
            {"BuildVersion", image.spec.buildVersion},
            {"FirmwareSHA1", platform::SHA1Digest::ofFile(file)},
        };
        for (const auto& [key, value] : fields) {
            xml.writeTextElement("key", key);
            xml.writeTextElement("string", QString::fromStdString(value));
        }
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    // Commit also fails when an earlier write to the file failed, so the single check here covers
    // them all.
    if (!feed.commit())
        throw std::runtime_error("Cannot write " + feed.fileName().toStdString() + ".");
}

}  // namespace pelko::feed
