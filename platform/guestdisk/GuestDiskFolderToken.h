#pragma once
// Random tokens the working copy folder carries as extended attributes of its own: the guest sees
// its folder's entries, never the folder's own attributes, so no guest program can copy or change
// them, and a backup of the records beside the disk does not hold them.

#include <cstddef>
#include <string>

namespace pelko::platform {

inline constexpr std::size_t guestDiskTokenBytes = 16;

// A token never given before, in hex; empty when no random bytes are to be had.
std::string newGuestDiskToken();

// The token the folder carries as `attribute`: empty when it has none, or one not of our making;
// `marks` false where its file system keeps no extended attributes.
std::string guestDiskFolderToken(int folder, const char* attribute, bool& marks);

// Gives the folder the token. Returns 0 or an error number.
int setGuestDiskFolderToken(int folder, const char* attribute, const std::string& token);

// Takes the token off the folder. Returns 0 (also when it carries none, or cannot carry one) or an
// error number.
int removeGuestDiskFolderToken(int folder, const char* attribute);

}  // namespace pelko::platform
