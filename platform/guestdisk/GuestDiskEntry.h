#pragma once
// One folder, file or symbolic link of the guest as its disk's index records it. An index holds a
// million of them: the fields are packed without padding, and what only links carry is held apart.

#include "platform/guestdisk/GuestDiskDigest.h"
#include "platform/guestdisk/GuestDiskExtents.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace pelko::platform {

// The working copy's file as it was when its bytes were committed: inode and change time, which
// no later write, rename into place or permission change leaves as they were. Zero when unknown.
struct GuestDiskStamp {
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;
    std::uint32_t changedNanoseconds = 0;

    bool known() const { return inode != 0; }
    bool operator==(const GuestDiskStamp&) const = default;
};

// The entries whose modes a commit opened to this user to read them (a guest's folder or file of
// mode 000) and put back, each with its stamp after that: what a watcher tells of them next is the
// commit's own doing, unless the stamp moved on.
using GuestDiskOwnChanges = std::map<std::string, GuestDiskStamp>;

// A link's target: a pointer in every entry, the text only in a link's.
class GuestDiskLinkTarget {
public:
    GuestDiskLinkTarget() = default;
    GuestDiskLinkTarget(std::string_view text) { assign(text); }
    GuestDiskLinkTarget(const std::string& text) { assign(text); }
    GuestDiskLinkTarget(const char* text) { assign(text); }
    GuestDiskLinkTarget(const GuestDiskLinkTarget& other) { assign(other.view()); }
    GuestDiskLinkTarget(GuestDiskLinkTarget&&) noexcept = default;
    GuestDiskLinkTarget& operator=(const GuestDiskLinkTarget& other) {
        if (this != &other)
            assign(other.view());
        return *this;
    }
    GuestDiskLinkTarget& operator=(GuestDiskLinkTarget&&) noexcept = default;

    std::string_view view() const { return m_text ? std::string_view(*m_text) : std::string_view(); }
    operator std::string_view() const { return view(); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    // For the host's calls; "" when there is none.
    const char* c_str() const { return m_text ? m_text->c_str() : ""; }

    friend bool operator==(const GuestDiskLinkTarget& a, std::string_view b) { return a.view() == b; }

private:
    void assign(std::string_view text) {
        m_text = text.empty() ? nullptr : std::make_unique<std::string>(text);
    }

    std::unique_ptr<std::string> m_text;
};

struct GuestDiskEntry {
    enum class Type : char { folder = 'd', file = 'f', link = 'l' };

    GuestDiskExtents extents;
    GuestDiskDigest digest{};
    std::int64_t modifiedSeconds = 0;  // files only
    std::uint64_t size = 0;
    GuestDiskStamp stamp;
    GuestDiskLinkTarget target;  // links only
    std::uint32_t modifiedNanoseconds = 0;
    std::uint16_t mode = 0;  // permission bits
    Type type = Type::file;
};

}  // namespace pelko::platform
