#pragma once
// Replacing a file of the guest's own tree atomically. Unlike the bundle's writer, it never
// clears leftovers: in the guest's tree every entry is the guest's, whatever its name looks like,
// and only the temporary file this writer made itself is ever removed.

#include "platform/files/OpenFolder.h"

#include <functional>
#include <string>

namespace pelko::guest {

class GuestFileWriter {
public:
    GuestFileWriter() = delete;

    // Has `writeBytes` write a new file of the folder (through its descriptor) and renames it over
    // `name`, which keeps its mode when it is a regular file (0666 less the umask when new).
    // Unsynced: the guest's disk writer keeps the folder. Throws GuestError (500) when a step
    // fails, or what `writeBytes` throws; the folder is then as before.
    static void replace(const platform::OpenFolder& folder, const std::string& name,
                        const std::function<void(int fd)>& writeBytes);
};

}  // namespace pelko::guest
