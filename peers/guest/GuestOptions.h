#pragma once
// What the machine tells the guest at launch: `pelkovm-guest run --runtime DIR --address 127.A.B.C
// --root DIR --fingerprint HEX [--restore FILE] [--recovery] [--share TAG=PATH[:ro]]...
// [--network attached|detached] [--display WxH] [--reservation FD] [--disk FILE] [--memory BYTES]`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

struct GuestShare {
    std::string tag;
    std::filesystem::path path;
    bool readOnly = false;
    bool operator==(const GuestShare&) const = default;
};

struct GuestOptions {
    std::filesystem::path runtime;
    std::string address;
    std::filesystem::path root;
    std::string fingerprint;
    std::optional<std::filesystem::path> restore;
    bool recovery = false;
    std::vector<GuestShare> shares;
    bool networkAttached = true;
    int displayWidth = 1280;
    int displayHeight = 800;
    // The descriptor that holds the address's host-wide reservation, handed over by the machine.
    std::optional<int> reservation;
    // The machine's boot disk, which keeps the guest's files; the root is then the guest's
    // working copy of them, brought to the disk's files at start.
    std::optional<std::filesystem::path> disk;
    // The machine's memory in bytes, which what the guest holds of its disk must fit in.
    std::optional<std::uint64_t> memory;

    bool operator==(const GuestOptions&) const = default;

    // The arguments after "run". Throws GuestError naming the first bad or missing argument.
    static GuestOptions parse(const std::vector<std::string>& arguments);
    // "TAG=PATH" or "TAG=PATH:ro"; throws GuestError when there is no "=" or the tag or path is empty.
    static GuestShare parseShare(const std::string& text);
};

}  // namespace pelko::guest
