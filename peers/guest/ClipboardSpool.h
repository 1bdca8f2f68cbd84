#pragma once
// A clipboard body held in an unnamed file on the disk rather than in memory: on its way, so that
// the clipboard it replaces need not be let go of before the body has arrived whole, and after,
// as the clipboard itself, which readers take a slice at a time. The file has no name at any time
// it could be left behind: a guest that dies midway leaves nothing.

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
    std::uint64_t size() const { return m_size; }
    // The file, for a save to copy from. Once the body has arrived nothing uses the file's
    // position: every read names its offset.
    int descriptor() const { return m_file.get(); }
    // Everything appended, read back into a string of exactly that size; throws GuestError (500)
    // when the file cannot be read back whole.
    std::string readAll() const;
    // Writes everything appended to `connection` a slice at a time; false when the file cannot be
    // read back or the connection takes no more. Several may write at once.
    bool writeTo(int connection) const;

private:
    platform::UniqueFd m_file;
    std::uint64_t m_size = 0;
    int m_error = 0;
};

}  // namespace pelko::guest
