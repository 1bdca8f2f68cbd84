#pragma once
// A clipboard body on its way, held in an unnamed file on the disk rather than in memory, so that
// the clipboard it replaces need not be let go of before the body has arrived whole. The file has
// no name at any time it could be left behind: a guest that dies midway leaves nothing.

#include "platform/files/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::guest {

class ClipboardSpool {
public:
    // An empty spool in `folder`; throws GuestError (500) naming why none could be made there.
    explicit ClipboardSpool(const std::filesystem::path& folder);

    // Adds the piece at the end; false when the disk did not take it all.
    bool append(std::string_view piece);
    // Why the last append failed, as a sentence.
    std::string failure() const;
    // Everything appended, read back into a string of exactly that size; throws GuestError (500)
    // when the file cannot be read back whole.
    std::string readAll() const;

private:
    platform::UniqueFd m_file;
    std::uint64_t m_size = 0;
    int m_error = 0;
};

}  // namespace pelko::guest
