/*
 * Turns raw bytes into Base64 text and back, with an empty optional as the one sign that decoding
 * failed.
 */
#pragma once
// Base64 of byte strings, through Qt's codec; decoding is strict.

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>

namespace pelko::guest {

inline std::string toBase64(std::string_view bytes) {
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .toBase64()
        .toStdString();
}

inline std::optional<std::string> fromBase64(std::string_view text) {
    const auto result =
        QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                       QByteArray::AbortOnBase64DecodingErrors);
    // The result tests false once the decoder has met malformed input, so no partly decoded bytes
    // get out.
    if (!result)
        return std::nullopt;
    return result.decoded.toStdString();
}

}  // namespace pelko::guest
