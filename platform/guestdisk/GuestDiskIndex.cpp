// The index's entries, each in one block with its path.
#include "platform/guestdisk/GuestDiskIndex.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace pelko::platform {

// Packed: every byte an entry grows by is a mebibyte in a million.
static_assert(sizeof(GuestDiskEntry) <= 112);

GuestDiskIndexItem* GuestDiskIndex::make(std::string_view path, GuestDiskEntry entry) {
    void* block = ::operator new(sizeof(GuestDiskIndexItem) + path.size());
    char* bytes = static_cast<char*>(block) + sizeof(GuestDiskIndexItem);
    if (!path.empty())
        std::memcpy(bytes, path.data(), path.size());
    return new (block) GuestDiskIndexItem{std::string_view(bytes, path.size()), std::move(entry)};
}

void GuestDiskIndex::destroy(GuestDiskIndexItem* item) {
    item->~GuestDiskIndexItem();
    ::operator delete(item);
}

GuestDiskIndex::GuestDiskIndex(const GuestDiskIndex& other) {
    for (const GuestDiskIndexItem* item : other.m_items)
        emplace_hint(end(), item->first, item->second);
}

GuestDiskIndex& GuestDiskIndex::operator=(const GuestDiskIndex& other) {
    if (this != &other) {
        GuestDiskIndex copy(other);
        *this = std::move(copy);
    }
    return *this;
}

GuestDiskIndex& GuestDiskIndex::operator=(GuestDiskIndex&& other) noexcept {
    if (this != &other) {
        clear();
        m_items = std::move(other.m_items);
        other.m_items.clear();
    }
    return *this;
}

void GuestDiskIndex::clear() {
    for (GuestDiskIndexItem* item : m_items)
        destroy(item);
    m_items.clear();
}

const GuestDiskEntry& GuestDiskIndex::at(std::string_view path) const {
    const auto found = m_items.find(path);
    if (found == m_items.end())
        throw std::out_of_range("The guest disk's index holds no such path.");
    return (*found)->second;
}

GuestDiskEntry& GuestDiskIndex::at(std::string_view path) {
    return const_cast<GuestDiskEntry&>(std::as_const(*this).at(path));
}

std::pair<GuestDiskIndex::iterator, bool> GuestDiskIndex::try_emplace(std::string_view path) {
    const auto found = m_items.lower_bound(path);
    if (found != m_items.end() && (*found)->first == path)
        return {iterator(found), false};
    return {emplace_hint(const_iterator(found), path, {}), true};
}

GuestDiskIndex::iterator GuestDiskIndex::emplace_hint(const_iterator hint, std::string_view path,
                                                      GuestDiskEntry entry) {
    GuestDiskIndexItem* item = make(path, std::move(entry));
    try {
        const auto placed = m_items.insert(hint.place(), item);
        if (*placed != item)
            destroy(item);
        return iterator(placed);
    } catch (...) {
        destroy(item);
        throw;
    }
}

GuestDiskIndex::iterator GuestDiskIndex::erase(const_iterator at) {
    GuestDiskIndexItem* item = *at.place();
    const auto next = m_items.erase(at.place());
    destroy(item);
    return iterator(next);
}

std::size_t GuestDiskIndex::erase(std::string_view path) {
    const auto found = find(path);
    if (found == end())
        return 0;
    erase(found);
    return 1;
}

std::size_t GuestDiskIndex::memoryOf(std::size_t pathBytes) {
    // The allocator's word before a block and its rounding to 16 bytes; a pointer in the tree,
    // whose nodes are about three quarters full when the entries come in order, as they do from
    // the disk, with their own words beside.
    constexpr std::size_t allocatorWord = sizeof(void*);
    constexpr std::size_t inTree = 12;
    const std::size_t block = (sizeof(GuestDiskIndexItem) + pathBytes + allocatorWord + 15) / 16 * 16;
    return block + inTree;
}

}  // namespace pelko::platform
