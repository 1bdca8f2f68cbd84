// Calendar arithmetic through <chrono>, so that dates before 1970 and leap days need no
// special cases.
#include "kit/bundle/ISO8601Date.h"

#include <cstdio>

namespace pelko::kit {

namespace {

using namespace std::chrono;

// The types match the patterns below: int for %d, unsigned for %u, long long for %lld, since
// snprintf converts none of its arguments.
struct Fields {
    int year;
    unsigned month, day;
    long long hours, minutes, seconds;
};

Fields fields(Date date) {
    // floor rounds toward the past, which keeps the time of day non-negative before 1970: one
    // second before the epoch gives day -1 and 86399 seconds left, so 23:59:59.
    const auto day = floor<days>(date);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{date - day};
    return {int(ymd.year()),      unsigned(ymd.month()),  unsigned(ymd.day()),
            time.hours().count(), time.minutes().count(), time.seconds().count()};
}

std::string format(Date date, const char* pattern) {
    const Fields f = fields(date);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, f.year, f.month, f.day, f.hours, f.minutes, f.seconds);
    return buffer;
}

// Digits only, exactly `count` of them.
std::optional<int> number(std::string_view text, std::size_t offset, std::size_t count) {
    int value = 0;
    for (std::size_t i = offset; i < offset + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        // Digits shift in from the left, so "2025" passes through 2, 20, 202 and 2025; four digits
        // at most cannot overflow an int.
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

Date currentDate() {
    return floor<seconds>(system_clock::now());
}

std::string iso8601Text(Date date) {
    return format(date, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ");
}

std::string fixedDateText(Date date) {
    return format(date, "%04d-%02u-%02u %02lld:%02lld:%02lld +0000");
}

std::optional<Date> parseISO8601Date(std::string_view text) {
    // 0123456789012345678 9
    // YYYY-MM-DDTHH:MM:SS Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // number() does no bounds check of its own; the length test above keeps these offsets inside
    // the text.
    const auto y = number(text, 0, 4), mo = number(text, 5, 2), d = number(text, 8, 2);
    const auto h = number(text, 11, 2), mi = number(text, 14, 2), s = number(text, 17, 2);
    // These limits turn away 24:00:00 and a leap second written as :60.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    // Month and day are still unchecked here; ok() then refuses month 13 or 2025-02-29.
    const year_month_day ymd{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
    if (!ymd.ok())
        return std::nullopt;
    return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
}

}  // namespace pelko::kit
