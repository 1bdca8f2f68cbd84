/*
 * Judges a decode by the size the reader reports, before any pixel is decoded.
 */
#include "platform/images/DecodeBudget.h"

namespace pelko::platform {

bool fitsDecodeBudget(QImageReader& reader, int limitMiB) {
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return false;
    // Widened before multiplying: 32768 x 32768 x 4 overflows an int.
    const qint64 bytes = qint64(size.width()) * qint64(size.height()) * 4;
    return bytes <= qint64(limitMiB) * 1024 * 1024;
}

}  // namespace pelko::platform
