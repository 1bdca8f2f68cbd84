#pragma once
// The one keeper of ".disk.img.widened" while the guest runs: whoever opens a shut entry of the
// working copy for a moment (a commit reading it, the watcher setting a watch on it) notes it here
// before its mode changes and forgets it once the mode is back, so the record names every entry
// open at any moment, whoever opened it, and a crash leaves the guest's modes known to the next
// start. The guest's commits and watches are made one at a time on its writer's thread, but the
// agent opens shut folders on its own threads (to move one): each note and forget is whole.

#include "platform/files/WidenedMode.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace pelko::platform {

class GuestDiskWidenedNotes {
public:
    explicit GuestDiskWidenedNotes(std::filesystem::path disk) : m_disk(std::move(disk)) {}

    // Records the entry at the relative path `path` as widened, with every entry open now, written
    // and flushed before it returns. False when the record cannot be written: the entry is then
    // to stay shut.
    bool note(const std::string& path, const WidenedMode& mode);
    // The entry's mode is back (or someone else's by now). The record keeps it until the next
    // entry is noted or none is left open: a start meets it no longer widened, or widened again
    // by the guest since, which a crash loses with the guest's last changes anyway.
    void forget(const std::string& path);
    // The same as the notes an opener takes (note before, forget after), by paths from the working
    // copy's top; this keeper outlives them.
    WideningNotes asNotes();

private:
    std::filesystem::path m_disk;
    std::mutex m_mutex;
    std::map<std::string, WidenedMode> m_open;
};

}  // namespace pelko::platform
