// Parsing of the guest's launch arguments, refusing anything the machine would never send.
#include "peers/guest/GuestOptions.h"

#include "peers/guest/GuestError.h"

#include <arpa/inet.h>

#include <charconv>

namespace pelko::guest {

namespace {

// inet_pton takes only the full dotted form, so a name such as "localhost" or a short form such as
// "127.1" is refused without any lookup.
bool isLoopbackAddress(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

// Writes into the options only once both numbers have passed, so a refused size leaves the
// defaults as they were.
void parseDisplay(const std::string& text, GuestOptions& options) {
    // The split is at the first "x"; a second one falls into the height's text and fails the check
    // that the whole text was read.
    const auto cross = text.find('x');
    if (cross == std::string::npos)
        throw GuestError("The display size " + text + " is not of the form WIDTHxHEIGHT.");
    int width = 0;
    int height = 0;
    const auto first = std::from_chars(text.data(), text.data() + cross, width);
    const auto second = std::from_chars(text.data() + cross + 1, text.data() + text.size(), height);
    // from_chars stops quietly at the first character that is no digit, so each end pointer must
    // reach the end of its side: "12ax9" stops at the "a", one short of the "x". A negative number
    // parses but falls below the minimum.
    if (first.ec != std::errc() || first.ptr != text.data() + cross || second.ec != std::errc() ||
        second.ptr != text.data() + text.size() || width < 320 || height < 240 || width > 8192 ||
        height > 8192)
        throw GuestError("The display size " + text + " is not between 320x240 and 8192x8192.");
    options.displayWidth = width;
    options.displayHeight = height;
}

}  // namespace

// Splits at the first "=", so the path may hold more of them but the tag cannot.
GuestShare GuestOptions::parseShare(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
        throw GuestError("The share " + text + " is not of the form TAG=PATH[:ro].");
    GuestShare share;
    share.tag = text.substr(0, equals);
    std::string path = text.substr(equals + 1);
    // The length check keeps a path that is nothing but ":ro" from being cut to an empty one. With
    // "t=/b:ro" the path becomes "/b" and the share read-only.
    if (path.size() > 3 && path.ends_with(":ro")) {
        share.readOnly = true;
        path.resize(path.size() - 3);
    }
    share.path = path;
    return share;
}

// Goes through the arguments once, left to right: a repeated option replaces its earlier value,
// while each --share adds one. What is required is checked after the loop, so the order of the
// options does not matter.
GuestOptions GuestOptions::parse(const std::vector<std::string>& arguments) {
    GuestOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        // Moves the loop's index onto the value, so the loop's own step then lands on the next
        // option. It must be called once per option, and it takes whatever follows, even a word
        // starting with "--".
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                throw GuestError("The option " + name + " needs a value.");
            return arguments[++i];
        };
        if (name == "--runtime") {
            options.runtime = value();
        } else if (name == "--address") {
            options.address = value();
            if (!isLoopbackAddress(options.address))
                throw GuestError("The address " + options.address +
                                 " is not a loopback address (127.x.y.z).");
        } else if (name == "--root") {
            options.root = value();
        } else if (name == "--fingerprint") {
            options.fingerprint = value();
        } else if (name == "--restore") {
            options.restore = std::filesystem::path(value());
        } else if (name == "--recovery") {
            options.recovery = true;
        } else if (name == "--share") {
            options.shares.push_back(parseShare(value()));
        } else if (name == "--network") {
            const std::string& state = value();
            if (state != "attached" && state != "detached")
                throw GuestError("The network state " + state + " is neither attached nor detached.");
            options.networkAttached = state == "attached";
        } else if (name == "--display") {
            parseDisplay(value(), options);
        } else if (name == "--disk") {
            options.disk = std::filesystem::path(value());
        } else if (name == "--memory") {
            const std::string& text = value();
            std::uint64_t bytes = 0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), bytes);
            // The end check refuses "1G", the unsigned type refuses "-1", and a number beyond 64
            // bits comes back as an error.
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || bytes == 0)
                throw GuestError("The memory size " + text + " is not a count of bytes above 0.");
            options.memory = bytes;
        } else if (name == "--reservation") {
            const std::string& text = value();
            int fd = -1;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), fd);
            // Descriptors 0 to 2 are the standard streams, so a reservation can only start at 3.
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || fd < 3)
                throw GuestError("The reservation " + text + " is not a descriptor number above 2.");
            options.reservation = fd;
        } else {
            throw GuestError("Unknown option " + name + ".");
        }
    }
    // An option given with an empty value counts as missing here, since both leave the field
    // empty.
    if (options.runtime.empty())
        throw GuestError("The option --runtime is required.");
    if (options.address.empty())
        throw GuestError("The option --address is required.");
    if (options.root.empty())
        throw GuestError("The option --root is required.");
    if (options.fingerprint.empty())
        throw GuestError("The option --fingerprint is required.");
    return options;
}

}  // namespace pelko::guest
