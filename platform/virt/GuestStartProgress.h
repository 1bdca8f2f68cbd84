#pragma once
// The guest's sign of life while it prepares, before its sockets serve: a count of the steps it has
// done, kept in "progress" of its runtime folder. A start waits for the guest as long as the count
// moves, so a guest that unpacks or clears a large working copy is not taken for a hung one.

#include "platform/files/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pelko::platform {

class GuestStartProgress {
public:
    // How often the count is written at most: a step costs a clock read, not a write.
    static constexpr std::chrono::milliseconds writeInterval{100};

    static std::filesystem::path path(const std::filesystem::path& runtimeFolder);

    // What the file says now ("" when there is none yet or it cannot be read); a host compares it
    // with what it read before.
    static std::string read(const std::filesystem::path& runtimeFolder);

    // Makes the file in the guest's runtime folder. A file that cannot be made leaves the guest
    // silent, which costs only a long start.
    explicit GuestStartProgress(const std::filesystem::path& runtimeFolder);
    GuestStartProgress(const GuestStartProgress&) = delete;
    GuestStartProgress& operator=(const GuestStartProgress&) = delete;

    // One more step done.
    void step();

private:
    void write();

    UniqueFd m_file;
    std::uint64_t m_steps = 0;
    std::chrono::steady_clock::time_point m_written;
};

}  // namespace pelko::platform
