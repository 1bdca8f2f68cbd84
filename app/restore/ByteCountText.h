#pragma once
// Byte counts as people read them in file sizes: decimal units (1 MB = 1,000,000 bytes), the
// largest allowed unit the count fills, the unit always shown.

#include <QString>

namespace pelko::app {

enum ByteUnit { bytesUnit = 1, kilobytes = 2, megabytes = 4, gigabytes = 8 };

QString byteCountText(qint64 bytes, int allowedUnits = kilobytes | megabytes | gigabytes);

}  // namespace pelko::app
