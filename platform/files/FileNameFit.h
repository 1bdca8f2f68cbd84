#pragma once
// Names made from a file's own name (a hidden partial beside it, "name 2.ext" for a name that is
// taken) fit in the bytes a file name may hold however long the name they come from, so that any
// name the file system takes can be written under them; what is cut is cut between whole UTF-8
// characters, so that a name that was text stays text.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::platform {

// The most bytes one file name holds on Linux file systems (NAME_MAX).
inline constexpr std::size_t maxFileNameBytes = 255;

// The longest start of `name` of at most `bytes` bytes that ends on a character's end.
std::string_view fileNameStart(std::string_view name, std::size_t bytes);

// `name` with `tag` put before its extension ("report.pdf", " 2": "report 2.pdf"), its stem
// shortened so that the whole fits in a file name. A name whose only dot leads has no extension,
// and neither has one whose extension would leave no room for the rest.
std::string taggedFileName(std::string_view name, std::string_view tag);

}  // namespace pelko::platform
