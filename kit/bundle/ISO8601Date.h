#pragma once
// The dates of "config.json": UTC, whole seconds, written as 2025-03-01T09:30:00Z.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::kit {

// Whole seconds by type: sub-second parts are never stored, so they cannot differ across a save.
using Date = std::chrono::sys_seconds;

Date currentDate();

// "YYYY-MM-DDTHH:MM:SSZ".
std::string iso8601Text(Date date);
// Exactly the form iso8601Text writes, with a real calendar date; nothing for anything else.
std::optional<Date> parseISO8601Date(std::string_view text);

// "YYYY-MM-DD HH:MM:SS +0000", the fixed form the terminal reports print.
std::string fixedDateText(Date date);

}  // namespace pelko::kit
