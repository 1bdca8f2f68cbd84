// The agent's own services in the test's process: the clipboard's reply is the bytes the guest
// holds, written from where they are held, so a guest with room for its clipboard once answers.
#include "peers/guest/AgentInProcessTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/OpenFolder.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/AddressSanitizer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

// The byte at `offset` of the test's clipboard: no two neighbouring runs alike, so a piece
// written twice, left out or out of order shows.
char patternAt(std::size_t offset) {
    return char(std::uint8_t((std::uint64_t(offset) * 2654435761u) >> 13));
}

// The private writable memory this process maps, which RLIMIT_DATA bounds; 0 when unknown.
std::uint64_t dataBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmData:"))
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST(AgentClipboard, IsAnsweredWithTheHeldBytesByAGuestWithRoomForThemOnce) {
    if (platform::builtWithAddressSanitizer)
        GTEST_SKIP() << "The sanitizers' own memory leaves no bound on the data a process maps.";
    constexpr std::size_t size = 64 << 20;
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(scratch, [&]() -> std::string {
        std::string found;
        {
            AgentInProcess agent(scratch / "root");
            std::string bytes(size, '\0');
            for (std::size_t offset = 0; offset < size; ++offset)
                bytes[offset] = patternAt(offset);
            agent.guest().setClipboard({"public.data", std::move(bytes)});
            // Room for what the process maps now and a thread's stack and buffers besides, not for a
            // second copy of the clipboard.
            rlimit before{};
            ::getrlimit(RLIMIT_DATA, &before);
            const rlimit bounded{rlim_t(dataBytes() + (32 << 20)), before.rlim_max};
            if (dataBytes() == 0 || ::setrlimit(RLIMIT_DATA, &bounded) != 0)
                return "The data the process maps cannot be bounded.\n";
            std::size_t received = 0;
            std::size_t firstDifference = size;
            const AgentAnswer answer = agent.exchange(
                [](int fd) {
                    platform::DescriptorIO::writeAll(fd, "GET /api/v1/clipboard HTTP/1.1\r\n\r\n");
                },
                [&](std::string_view piece) {
                    for (const char byte : piece) {
                        if (firstDifference == size && (received >= size || byte != patternAt(received)))
                            firstDifference = received;
                        ++received;
                    }
                });
            ::setrlimit(RLIMIT_DATA, &before);
            if (answer.status != 200)
                found += "The reply has status " + std::to_string(answer.status) + ".\n";
            if (received != size)
                found += "The reply holds " + std::to_string(received) + " bytes.\n";
            if (firstDifference != size)
                found +=
                    "The reply differs from the clipboard at byte " + std::to_string(firstDifference) + ".\n";
        }
        if (const auto parent = platform::OpenFolder::open(scratch))
            parent->remove("root");
        return found;
    });
    EXPECT_EQ(findings, "");
}

}  // namespace
}  // namespace pelko::guest::testing
