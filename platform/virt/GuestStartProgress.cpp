// The progress file: one fixed-width count, rewritten in place, so a reader never sees it shrink.
#include "platform/virt/GuestStartProgress.h"

#include "platform/files/RegularFileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// The greatest 64-bit count, 18446744073709551615, has 20 digits, so every count fits.
constexpr std::size_t countWidth = 20;

}  // namespace

fs::path GuestStartProgress::path(const fs::path& runtimeFolder) {
    return runtimeFolder / "progress";
}

std::string GuestStartProgress::read(const fs::path& runtimeFolder) {
    try {
        return RegularFileReader::readStart(path(runtimeFolder), countWidth);
    } catch (const RegularFileError&) {
        return {};
    }
}

// Writes the zero count at once, so a reader has a first value to compare with before any step is
// done.
GuestStartProgress::GuestStartProgress(const fs::path& runtimeFolder)
    : m_file(
          ::open(path(runtimeFolder).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    write();
}

// A step too soon after the last write is only counted, and a later one carries it: with writes at
// 0 ms and steps at 30, 60 and 110 ms, only the last step writes, and it writes 3.
void GuestStartProgress::step() {
    ++m_steps;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_written >= writeInterval)
        write();
}

void GuestStartProgress::write() {
    m_written = std::chrono::steady_clock::now();
    if (!m_file)
        return;
    // One more than the width for snprintf's NUL, which is not written to the file: 42 goes out as
    // 00000000000000000042.
    char text[countWidth + 1];
    std::snprintf(text, sizeof(text), "%020llu", static_cast<unsigned long long>(m_steps));
    [[maybe_unused]] const auto written = ::pwrite(m_file.get(), text, countWidth, 0);
}

}  // namespace pelko::platform
