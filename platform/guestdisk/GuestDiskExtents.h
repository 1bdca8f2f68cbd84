#pragma once
// Where a file's bytes lie in the disk: its extents, in order. Nearly every file has one, so one is
// held in place and only more take memory of their own: an index of a million files is held
// without a million small blocks beside it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pelko::platform {

// Bytes of a file at a block-aligned offset; the run takes `length` rounded up to whole blocks.
// Offset 0, where the disk's payload lies and no file's bytes ever do, states a hole instead:
// `length` zeros that take no blocks.
struct GuestDiskExtent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    static GuestDiskExtent holeOf(std::uint64_t length) { return {0, length}; }
    bool hole() const { return offset == 0; }
    bool operator==(const GuestDiskExtent&) const = default;
};

class GuestDiskExtents {
public:
    GuestDiskExtents() = default;
    GuestDiskExtents(std::initializer_list<GuestDiskExtent> extents) {
        assign(extents.begin(), extents.size());
    }
    GuestDiskExtents(const std::vector<GuestDiskExtent>& extents) { assign(extents.data(), extents.size()); }
    GuestDiskExtents(const GuestDiskExtents& other) { assign(other.begin(), other.size()); }
    GuestDiskExtents(GuestDiskExtents&& other) noexcept { take(other); }
    GuestDiskExtents& operator=(const GuestDiskExtents& other) {
        if (this != &other) {
            GuestDiskExtents copy(other);
            release();
            take(copy);
        }
        return *this;
    }
    GuestDiskExtents& operator=(GuestDiskExtents&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~GuestDiskExtents() { release(); }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const GuestDiskExtent* begin() const { return held() ? m_many : &m_one; }
    const GuestDiskExtent* end() const { return begin() + m_size; }
    const GuestDiskExtent& operator[](std::size_t i) const { return begin()[i]; }
    operator std::vector<GuestDiskExtent>() const { return {begin(), end()}; }

    void push_back(const GuestDiskExtent& extent) {
        if (m_size == m_capacity)
            grow(std::size_t(m_capacity) * 2);
        (held() ? m_many : &m_one)[m_size++] = extent;
    }
    // Empty extents, as many as given: what an entry of that many takes in an index.
    void resize(std::size_t count) {
        if (count > m_capacity)
            grow(count);
        GuestDiskExtent* at = held() ? m_many : &m_one;
        std::fill(at + std::min<std::size_t>(m_size, count), at + count, GuestDiskExtent{});
        m_size = std::uint32_t(count);
    }

    bool operator==(const GuestDiskExtents& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

private:
    bool held() const { return m_capacity > 1; }

    void assign(const GuestDiskExtent* extents, std::size_t count) {
        if (count > 1)
            grow(count);
        std::copy(extents, extents + count, held() ? m_many : &m_one);
        m_size = std::uint32_t(count);
    }
    void grow(std::size_t capacity) {
        auto* bigger = new GuestDiskExtent[capacity];
        std::copy(begin(), end(), bigger);
        release();
        m_many = bigger;
        m_capacity = std::uint32_t(capacity);
    }
    void release() {
        if (held())
            delete[] m_many;
        m_one = {};
        m_capacity = 1;
    }
    void take(GuestDiskExtents& other) {
        if (other.held())
            m_many = other.m_many;
        else
            m_one = other.m_one;
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        other.m_one = {};
        other.m_size = 0;
        other.m_capacity = 1;
    }

    union {
        GuestDiskExtent m_one{};
        GuestDiskExtent* m_many;
    };
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 1;
};

}  // namespace pelko::platform
