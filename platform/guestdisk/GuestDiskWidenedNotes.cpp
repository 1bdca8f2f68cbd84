#include "platform/guestdisk/GuestDiskWidenedNotes.h"

#include "platform/guestdisk/GuestDiskWidened.h"

#include <vector>

namespace pelko::platform {

bool GuestDiskWidenedNotes::note(const std::string& path, const WidenedMode& mode) {
    const std::lock_guard lock(m_mutex);
    m_open[path] = mode;
    std::vector<GuestDiskWidenedEntry> entries;
    for (const auto& [openPath, open] : m_open)
        entries.push_back({openPath, open});
    if (writeGuestDiskWidened(m_disk, entries) == 0)
        return true;
    m_open.erase(path);
    return false;
}

void GuestDiskWidenedNotes::forget(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    if (m_open.erase(path) != 0 && m_open.empty())
        writeGuestDiskWidened(m_disk, {});
}

WideningNotes GuestDiskWidenedNotes::asNotes() {
    return {[this](const std::string& path, const WidenedMode& mode) { return note(path, mode); },
            [this](const std::string& path) { forget(path); }};
}

}  // namespace pelko::platform
