#pragma once
// A file the host sends into the guest (an upload, a queued file) is written under a hidden name
// beside its place and given a name of its own only once whole, the first free one of "name",
// "name 2", "name 3"…: a write cut short (a full disk, a guest stopped or killed) never stands
// under a name the guest shows, and what takes the name meanwhile is never replaced.

#include "platform/files/OpenFolder.h"
#include "platform/files/WidenedMode.h"

#include <functional>
#include <string>

namespace pelko::guest {

class WholeFilePlacement {
public:
    WholeFilePlacement() = delete;

    // The most numbered names tried for a file whose name others keep taking meanwhile.
    static constexpr int mostNamesTried = 10000;

    // "name 2.ext", "name 3.ext"… for the `n`th name tried, its stem shortened where the number
    // would take the name past what a file name holds; the name itself for the first.
    static std::string numberedName(const std::string& name, int n);

    // Has `writeBytes` write the file through its descriptor into a hidden partial file of
    // `folder`, then gives it the first numbered name of `fileName` that is free; returns that
    // name. What a write cut short left in the folder earlier goes first (`notes`: how the
    // folder's entries opened for a moment are noted). Throws GuestError, or what `writeBytes`
    // throws; whatever fails leaves no file. `guestFolder` names the folder in what is thrown.
    static std::string place(const platform::OpenFolder& folder, const platform::WideningNotes& notes,
                             const std::string& fileName, const std::string& guestFolder,
                             const std::function<void(int fd)>& writeBytes);
};

}  // namespace pelko::guest
