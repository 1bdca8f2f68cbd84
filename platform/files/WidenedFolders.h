#pragma once
// The shut folders a walk down a tree opened to this user on its way (a guest's folder of mode 000
// or 100), deepest last, each given its own mode back once the walk leaves it: how every walk that
// widens folders as it goes holds them, the notes told of each before it is widened and once it is
// done with.

#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedMode.h"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

class OpenFolder;

class WidenedFolders {
public:
    // Each folder is held open, to put its mode back through, while no more than this are: a
    // folder moved meanwhile is then still met, and a link swapped into its place is never
    // followed. Past that, its place in the folder above is checked to hold the very folder opened.
    static constexpr std::size_t mostHeld = 64;

    // `notes` is told of each folder before it is widened (widen()), and (done()) once the walk is
    // done with it, its mode put back or not (someone else's by now). `holding` is how many folders
    // are held open at the most: none for a walk that keeps to a few descriptors however deep it
    // goes, which holds the folder it is in itself or goes through places (past it, the newest
    // folder widened is held until the next, so that it is put back though the walk cannot open it).
    explicit WidenedFolders(WideningNotes notes, std::size_t holding = mostHeld)
        : m_notes(std::move(notes)), m_mostHeld(holding) {}
    // Puts back what is still opened, as leaveUnder() does.
    ~WidenedFolders();
    WidenedFolders(const WidenedFolders&) = delete;
    WidenedFolders& operator=(const WidenedFolders&) = delete;

    // Opens the entry `name` of the folder open as `folder`, at `path`, to this user's owner
    // permissions `access` when its mode keeps them from it, the notes told first, and goes into
    // it. Whether it was widened (false: nothing needed it); nothing when it stays as it is, errno
    // then says why (EACCES: the notes refused).
    std::optional<bool> widen(int folder, const std::string& name, std::string_view path, mode_t access);
    // The walk goes into the entry `name` of the folder open as `folder`, at `path`, which was
    // widened as `mode` (the notes told already); `opened`, when given, is the folder open already
    // (WidenedMode::widenOpen), held in place of opening it by its name.
    void enter(int folder, const std::string& name, std::string path, const WidenedMode& mode,
               UniqueFd opened = {});
    // How the folder at `path` was widened, when the walk widened it and is in it still; what was
    // opened under it is left first. Nothing otherwise.
    const WidenedMode* widening(std::string_view path);
    // The walk leaves the folder at `path`, the entry `name` of the folder open as `folder`: what
    // was opened under it gets its mode back first, then the folder itself, when it was opened,
    // through the folder held or else through its place. True when its mode was put back.
    bool leave(std::string_view path, int folder, const std::string& name);
    // The same through `descriptor`, open on the folder itself.
    bool leaveThrough(std::string_view path, int descriptor);
    // The folder at `path` was removed: done with it, and with what was opened under it as
    // leaveUnder() is.
    void leaveRemoved(std::string_view path);
    // The walk is done with the folders under `path` without leaving each (cut short, or one gone
    // before it could go in): those opened get their modes back through the folders held.
    void leaveUnder(std::string_view path);
    // The same for a walk below `top`, the folder at `path`: the folders not held get their modes
    // back too, each through its place, reached from `top` through real folders.
    void leaveUnder(std::string_view path, const OpenFolder& top);

private:
    struct Opened {
        std::string path;
        WidenedMode mode;
        UniqueFd held;
        // Held past the limit, until the next folder is entered.
        bool spare = false;
    };
    // The folder the walk is in when it is the one at `path`, once what was opened under it is
    // left; nothing otherwise.
    const Opened* opened(std::string_view path);
    // The deepest folder opened when it lies under `path`.
    const Opened* openedUnder(std::string_view path) const;
    // Done with the deepest folder opened, its mode put back or not: the notes are told.
    void drop();

    WideningNotes m_notes;
    std::size_t m_mostHeld;
    std::vector<Opened> m_opened;
    std::size_t m_held = 0;
};

}  // namespace pelko::platform
