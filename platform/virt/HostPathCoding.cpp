/*
 * Turns a path into JSON and back without changing a byte: encoding picks the plain string or the
 * base64 object by whether the bytes are UTF-8, and decoding tells the two apart by the JSON type.
 */
#include "platform/virt/HostPathCoding.h"

#include "platform/text/WellFormedUTF8.h"

#include <QByteArray>

#include <string>

namespace pelko::platform {

namespace {

constexpr const char* bytesKey = "bytes";

}  // namespace

nlohmann::json encodeHostPath(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (isWellFormedUTF8(bytes))
        return bytes;
    // fromRawData does not copy, which is fine here as `bytes` refers into `path` and outlives the
    // call.
    const auto base64 =
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
    // The double braces make an object with one member; a single pair would make an array of two
    // strings.
    return {{bytesKey, base64}};
}

std::optional<std::filesystem::path> decodeHostPath(const nlohmann::json& value) {
    std::string bytes;
    if (value.is_string()) {
        bytes = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.contains(bytesKey) &&
               value.at(bytesKey).is_string()) {
        const std::string& base64 = value.at(bytesKey).get_ref<const std::string&>();
        // Without the abort option Qt skips characters that are not base64, and a damaged value
        // would name some other path instead of being refused.
        const auto decoded =
            QByteArray::fromBase64Encoding(QByteArray(base64.data(), static_cast<qsizetype>(base64.size())),
                                           QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        bytes = decoded.decoded.toStdString();
    } else {
        return std::nullopt;
    }
    // A path holds no NUL: one would cut what the system calls see short of what was sent.
    if (bytes.find('\0') != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(bytes);
}

}  // namespace pelko::platform
