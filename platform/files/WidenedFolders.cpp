// How a walk down a tree holds the shut folders it opened, and puts their modes back.
#include "platform/files/WidenedFolders.h"

#include "platform/files/SlashPath.h"

#include <fcntl.h>

namespace pelko::platform {

WidenedFolders::~WidenedFolders() {
    leaveUnder("");
}

void WidenedFolders::enter(int folder, const std::string& name, std::string path, const WidenedMode& mode) {
    UniqueFd held;
    if (m_held < mostHeld) {
        held = UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        m_held += held ? 1 : 0;
    }
    m_opened.push_back({std::move(path), mode, std::move(held)});
}

bool WidenedFolders::leave(std::string_view path, int folder, const std::string& name) {
    leaveUnder(path);
    if (m_opened.empty() || m_opened.back().path != path)
        return false;
    const Opened& opened = m_opened.back();
    const bool putBack = opened.held ? opened.mode.putBack(opened.held.get()) : opened.mode.putBackAt(folder, name);
    m_held -= opened.held ? 1 : 0;
    m_notes.done(opened.path);
    m_opened.pop_back();
    return putBack;
}

void WidenedFolders::leaveUnder(std::string_view path) {
    while (!m_opened.empty() && m_opened.back().path != path && isAtOrUnder(m_opened.back().path, path)) {
        putBack(m_opened.back());
        m_opened.pop_back();
    }
}

void WidenedFolders::putBack(const Opened& folder) {
    if (folder.held) {
        folder.mode.putBack(folder.held.get());
        --m_held;
    }
    m_notes.done(folder.path);
}

}  // namespace pelko::platform
