#pragma once
// The shut folders a walk down a tree opened to this user on its way (a guest's folder of mode 000
// or 100), deepest last, each given its own mode back once the walk leaves it: how every walk that
// widens folders as it goes holds them.

#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedMode.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

class WidenedFolders {
public:
    // Each folder is held open, to put its mode back through, while no more than this are: a
    // folder moved meanwhile is then still met, and a link swapped into its place is never
    // followed. Past that, its place in the folder above is checked to hold the very folder opened.
    static constexpr std::size_t mostHeld = 64;

    // `notes` is told (done()) of each folder once the walk is done with it, its mode put back or
    // not (someone else's by now).
    explicit WidenedFolders(WideningNotes notes) : m_notes(std::move(notes)) {}
    // Puts back what is still opened, as leaveUnder() does.
    ~WidenedFolders();
    WidenedFolders(const WidenedFolders&) = delete;
    WidenedFolders& operator=(const WidenedFolders&) = delete;

    // The walk goes into the entry `name` of the folder open as `folder`, at `path`, which was
    // widened as `mode`.
    void enter(int folder, const std::string& name, std::string path, const WidenedMode& mode);
    // The walk leaves the folder at `path`, the entry `name` of the folder open as `folder`: what
    // was opened under it gets its mode back first, then the folder itself, when it was opened,
    // through the folder held or else through its place. True when its mode was put back.
    bool leave(std::string_view path, int folder, const std::string& name);
    // The walk is done with the folders under `path` without leaving each (cut short, or one gone
    // before it could go in): those opened get their modes back through the folders held.
    void leaveUnder(std::string_view path);

private:
    struct Opened {
        std::string path;
        WidenedMode mode;
        UniqueFd held;
    };
    void putBack(const Opened& folder);

    WideningNotes m_notes;
    std::vector<Opened> m_opened;
    std::size_t m_held = 0;
};

}  // namespace pelko::platform
