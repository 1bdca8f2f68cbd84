#pragma once
// The guest clipboard: bytes and the pasteboard type identifier that names them.

#include "peers/guest/ClipboardSpool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelko::guest {

struct ClipboardContent {
    static constexpr const char* plainTextType = "public.utf8-plain-text";
    // The most a clipboard holds: what the agent takes in one request, the largest way in.
    static constexpr std::size_t maxBytes = 256 * 1024 * 1024;

    std::string type;
    // The bytes, held here; or, for a clipboard the host sent, kept in the file it arrived in, so
    // that a clipboard that replaces another while a slow reader still takes the old one never
    // puts a second clipboard in memory.
    std::string data;
    std::shared_ptr<const ClipboardSpool> spool = nullptr;

    std::uint64_t size() const { return spool ? spool->size() : data.size(); }
    // Every byte, read back from the file when held there; throws GuestError (500) when it cannot be.
    std::string bytes() const { return spool ? spool->readAll() : data; }
    bool operator==(const ClipboardContent&) const = default;
};

}  // namespace pelko::guest
