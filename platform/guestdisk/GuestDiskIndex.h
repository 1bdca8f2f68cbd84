#pragma once
// The decoded index of a guest's disk: its entries keyed by relative, "/"-separated path, in byte
// order of their paths (a folder before everything it holds), with a map's interface. A guest may
// hold millions of entries: each is one block, the entry with its path's bytes after it, and the
// blocks are ordered by a B-tree of pointers, so that an entry costs little beside its own bytes
// and a commit's insert or erase stays logarithmic.

#include "platform/guestdisk/GuestDiskEntry.h"

#include <absl/container/btree_set.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::platform {

// An entry of the index and its path, which lies in the same block, right after it.
struct GuestDiskIndexItem {
    const std::string_view first;
    GuestDiskEntry second;
};

class GuestDiskIndex {
    struct ByPath {
        using is_transparent = void;
        static std::string_view path(const GuestDiskIndexItem* item) { return item->first; }
        static std::string_view path(std::string_view path) { return path; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return path(a) < path(b);
        }
    };
    using Items = absl::btree_set<GuestDiskIndexItem*, ByPath>;

    template <bool constant>
    class Iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = GuestDiskIndexItem;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<constant, const GuestDiskIndexItem&, GuestDiskIndexItem&>;
        using pointer = std::conditional_t<constant, const GuestDiskIndexItem*, GuestDiskIndexItem*>;

        Iterator() = default;
        explicit Iterator(Items::const_iterator at) : m_at(at) {}
        // Every iterator reads as a constant one.
        operator Iterator<true>() const { return Iterator<true>(m_at); }

        reference operator*() const { return **m_at; }
        pointer operator->() const { return *m_at; }
        Iterator& operator++() {
            ++m_at;
            return *this;
        }
        Iterator operator++(int) { return Iterator(m_at++); }
        Iterator& operator--() {
            --m_at;
            return *this;
        }
        Iterator operator--(int) { return Iterator(m_at--); }
        bool operator==(const Iterator& other) const { return m_at == other.m_at; }

        Items::const_iterator place() const { return m_at; }

    private:
        Items::const_iterator m_at;
    };

public:
    using key_type = std::string;
    using mapped_type = GuestDiskEntry;
    using value_type = GuestDiskIndexItem;
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    GuestDiskIndex() = default;
    GuestDiskIndex(const GuestDiskIndex& other);
    GuestDiskIndex(GuestDiskIndex&& other) noexcept : m_items(std::move(other.m_items)) {
        other.m_items.clear();
    }
    GuestDiskIndex& operator=(const GuestDiskIndex& other);
    GuestDiskIndex& operator=(GuestDiskIndex&& other) noexcept;
    ~GuestDiskIndex() { clear(); }

    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    void clear();

    iterator begin() { return iterator(m_items.begin()); }
    iterator end() { return iterator(m_items.end()); }
    const_iterator begin() const { return const_iterator(m_items.begin()); }
    const_iterator end() const { return const_iterator(m_items.end()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    iterator find(std::string_view path) { return iterator(m_items.find(path)); }
    const_iterator find(std::string_view path) const { return const_iterator(m_items.find(path)); }
    iterator lower_bound(std::string_view path) { return iterator(m_items.lower_bound(path)); }
    const_iterator lower_bound(std::string_view path) const {
        return const_iterator(m_items.lower_bound(path));
    }
    iterator upper_bound(std::string_view path) { return iterator(m_items.upper_bound(path)); }
    const_iterator upper_bound(std::string_view path) const {
        return const_iterator(m_items.upper_bound(path));
    }
    bool contains(std::string_view path) const { return m_items.contains(path); }
    std::size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
    // Throws std::out_of_range when the index holds no such path.
    const GuestDiskEntry& at(std::string_view path) const;
    GuestDiskEntry& at(std::string_view path);

    // The entry at `path`, made empty when there was none; whether it was made.
    std::pair<iterator, bool> try_emplace(std::string_view path);
    GuestDiskEntry& operator[](std::string_view path) { return try_emplace(path).first->second; }
    // Puts the entry at `path` unless the index holds one there; `hint` the place it goes, or near.
    iterator emplace_hint(const_iterator hint, std::string_view path, GuestDiskEntry entry);

    // The entry after the one erased.
    iterator erase(const_iterator at);
    std::size_t erase(std::string_view path);

    // What an entry takes beside the extents past its first and a link's target: its block, as the
    // allocator rounds it, and its share of the tree. Measured with a million entries.
    static std::size_t memoryOf(std::size_t pathBytes);

private:
    static GuestDiskIndexItem* make(std::string_view path, GuestDiskEntry entry);
    static void destroy(GuestDiskIndexItem* item);

    Items m_items;
};

}  // namespace pelko::platform
