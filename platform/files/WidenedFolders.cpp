// How a walk down a tree widens the shut folders on its way, holds them, and puts their modes back.
#include "platform/files/WidenedFolders.h"

#include "platform/files/OpenFolder.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/SlashPath.h"

#include <fcntl.h>

#include <cerrno>

namespace pelko::platform {

WidenedFolders::~WidenedFolders() {
    leaveUnder("");
}

std::optional<bool> WidenedFolders::widen(int folder, const std::string& name, std::string_view path,
                                          mode_t access) {
    errno = 0;
    // The path is made only for a folder that is widened: a walk goes down many more.
    UniqueFd opened;
    const auto mode = WidenedMode::widenOpen(
        folder, name, access,
        [&](WidenedMode& widened) { return !m_notes.before || m_notes.before(std::string(path), widened); },
        opened);
    if (!mode && errno != 0)
        return std::nullopt;
    if (mode)
        enter(folder, name, std::string(path), *mode, std::move(opened));
    return mode.has_value();
}

void WidenedFolders::enter(int folder, const std::string& name, std::string path, const WidenedMode& mode,
                           UniqueFd opened) {
    UniqueFd held;
    bool spare = false;
    if (m_held < m_mostHeld) {
        held =
            opened
                ? std::move(opened)
                : UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        m_held += held ? 1 : 0;
    } else {
        // Past the limit the newest folder alone keeps the descriptor it was widened through, one
        // more at most: the caller's own open of it may find the folder above shut meanwhile.
        if (!m_opened.empty() && m_opened.back().spare) {
            m_opened.back().held.reset();
            m_opened.back().spare = false;
        }
        held = std::move(opened);
        spare = bool(held);
    }
    m_opened.push_back({std::move(path), mode, std::move(held), spare});
}

const WidenedMode* WidenedFolders::widening(std::string_view path) {
    const Opened* in = opened(path);
    return in ? &in->mode : nullptr;
}

bool WidenedFolders::leave(std::string_view path, int folder, const std::string& name) {
    const Opened* left = opened(path);
    if (!left)
        return false;
    const bool putBack =
        left->held ? left->mode.putBack(left->held.get()) : left->mode.putBackAt(folder, name);
    drop();
    return putBack;
}

bool WidenedFolders::leaveThrough(std::string_view path, int descriptor) {
    const Opened* left = opened(path);
    if (!left)
        return false;
    const bool putBack = left->mode.putBack(descriptor);
    drop();
    return putBack;
}

void WidenedFolders::leaveRemoved(std::string_view path) {
    if (opened(path))
        drop();
}

void WidenedFolders::leaveUnder(std::string_view path) {
    while (const Opened* under = openedUnder(path)) {
        if (under->held)
            under->mode.putBack(under->held.get());
        drop();
    }
}

void WidenedFolders::leaveUnder(std::string_view path, const OpenFolder& top) {
    // Deepest first, so that a folder above put back already is no obstacle.
    OpenFolderChain chain(top);
    const std::size_t below = path.empty() ? 0 : path.size() + 1;
    while (const Opened* under = openedUnder(path)) {
        if (under->held) {
            under->mode.putBack(under->held.get());
        } else {
            const auto [parent, name] = OpenFolderChain::split(std::string_view(under->path).substr(below));
            if (const OpenFolder* holder = chain.folder(parent))
                under->mode.putBackAt(holder->descriptor(), std::string(name));
        }
        drop();
    }
}

const WidenedFolders::Opened* WidenedFolders::opened(std::string_view path) {
    leaveUnder(path);
    return !m_opened.empty() && m_opened.back().path == path ? &m_opened.back() : nullptr;
}

const WidenedFolders::Opened* WidenedFolders::openedUnder(std::string_view path) const {
    return !m_opened.empty() && m_opened.back().path != path && isAtOrUnder(m_opened.back().path, path)
               ? &m_opened.back()
               : nullptr;
}

void WidenedFolders::drop() {
    m_held -= m_opened.back().held && !m_opened.back().spare ? 1 : 0;
    m_notes.done(m_opened.back().path);
    m_opened.pop_back();
}

}  // namespace pelko::platform
