/*
 * Picks a unit for a byte count, divides by it and trims needless zeros.
 */
#include "app/restore/ByteCountText.h"

namespace pelko::app {

QString byteCountText(qint64 bytes, int allowedUnits) {
    struct Unit {
        ByteUnit unit;
        double size;
        const char* name;
        int decimals;
    };
    // Must stay largest first, because the search stops at the first unit the count fills.
    static constexpr Unit kUnits[] = {{gigabytes, 1e9, "GB", 2},
                                      {megabytes, 1e6, "MB", 1},
                                      {kilobytes, 1e3, "KB", 0},
                                      {bytesUnit, 1, "bytes", 0}};
    const Unit* chosen = nullptr;
    for (const Unit& unit : kUnits) {
        if (!(allowedUnits & unit.unit))
            continue;
        chosen = &unit;  // the smallest allowed unit when none is filled
        if (double(qAbs(bytes)) >= unit.size)
            break;
    }
    if (!chosen)
        return QString::number(bytes) + " bytes";
    // Rounding follows the choice of unit, so 999,999,999 bytes read "1000 MB".
    QString number = QString::number(double(bytes) / chosen->size, 'f', chosen->decimals);
    // Without a point, zeros are significant: "10" must not become "1".
    if (number.contains('.')) {
        while (number.endsWith('0'))
            number.chop(1);
        if (number.endsWith('.'))
            number.chop(1);
    }
    return number + " " + chosen->name;
}

}  // namespace pelko::app
