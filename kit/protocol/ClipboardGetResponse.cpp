// The text view of clipboard bytes.

#include "kit/protocol/ClipboardGetResponse.h"

#include <QStringDecoder>

namespace pelko::kit {

std::optional<std::string> ClipboardGetResponse::content() const {
    if (!data)
        return std::nullopt;
    // Stateless, so a sequence cut short at the end counts as an error rather than pending input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded =
        decoder.decode(QByteArrayView(data->data(), qsizetype(data->size())));
    if (decoder.hasError())
        return std::nullopt;
    return *data;
}

}  // namespace pelko::kit
