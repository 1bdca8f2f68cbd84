#pragma once
// What the desktop needs from the rest of the guest; called with the owner's lock held.

#include "peers/guest/ClipboardContent.h"

#include <optional>
#include <string>

namespace pelko::guest {

class GuestFileSystem;

class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual std::optional<ClipboardContent> currentClipboard() = 0;
    virtual void replaceClipboard(ClipboardContent content) = 0;
    virtual GuestFileSystem& files() = 0;
    // Runs a Terminal command in the background; its output comes back through appendTerminalOutput.
    // False when the guest had no room to run it.
    virtual bool startTerminalCommand(int windowID, const std::string& command) = 0;
    virtual void shutDown() = 0;
    virtual void note(const std::string& message) = 0;
};

}  // namespace pelko::guest
