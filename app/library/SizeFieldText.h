#pragma once
// Reading the sheets' size fields: an optional sign and decimal digits, nothing else. Text that
// does not read (or is out of range) gives nothing, and the sheet falls back to its default.

#include <QString>
#include <cstdint>
#include <optional>

namespace pelko::app {

std::optional<std::int64_t> readSignedSize(const QString& text);
// A "-" reads only when every digit is zero.
std::optional<std::uint64_t> readUnsignedSize(const QString& text);

}  // namespace pelko::app
