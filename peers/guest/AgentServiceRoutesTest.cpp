// The agent's own services in the test's process: the clipboard's reply is the bytes the guest
// holds, written from where they are held, so a guest with room for its clipboard once answers;
// a clipboard sent is taken only once it has arrived whole and the disk has held it on its way.
#include "peers/guest/AgentInProcessTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/OpenFolder.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/AddressSanitizer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>


#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>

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

// A reader that takes the clipboard slowly keeps it while a new one arrives, and the guest holds no
// second clipboard in memory meanwhile: the new one is taken whole with room for one clipboard
// only, the slow reader still receives every byte of the old, and a later reader the new.
TEST(AgentClipboard, ArrivesWhileASlowReaderTakesTheOldWithRoomForOneClipboard) {
    if (platform::builtWithAddressSanitizer)
        GTEST_SKIP() << "The sanitizers' own memory leaves no bound on the data a process maps.";
    constexpr std::size_t size = 64 << 20;
    QTemporaryDir folder;
    const fs::path scratch = folder.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(scratch, [&]() -> std::string {
        std::string found;
        {
            AgentInProcess agent(scratch / "root");
            std::string old(size, '\0');
            for (std::size_t offset = 0; offset < size; ++offset)
                old[offset] = patternAt(offset);
            agent.guest().setClipboard({"public.old", std::move(old)});
            std::string request =
                "POST /api/v1/clipboard HTTP/1.1\r\nX-Clipboard-Type: public.new\r\n"
                "Content-Length: " +
                std::to_string(size) + "\r\n\r\n";
            const std::size_t bodyAt = request.size();
            request.resize(bodyAt + size);
            for (std::size_t offset = 0; offset < size; ++offset)
                request[bodyAt + offset] = patternAt(offset + 1);

            // The slow reader: it takes the first piece and then nothing until the new clipboard
            // has been answered.
            std::promise<void> started;
            std::promise<void> resume;
            std::shared_future<void> resumed = resume.get_future().share();
            std::size_t received = 0;
            std::size_t firstDifference = size;
            AgentAnswer slowAnswer;
            std::thread slow([&] {
                bool first = true;
                slowAnswer = agent.exchange(
                    [](int fd) {
                        platform::DescriptorIO::writeAll(fd, "GET /api/v1/clipboard HTTP/1.1\r\n\r\n");
                    },
                    [&](std::string_view piece) {
                        for (const char byte : piece) {
                            if (firstDifference == size && (received >= size || byte != patternAt(received)))
                                firstDifference = received;
                            ++received;
                        }
                        if (std::exchange(first, false)) {
                            started.set_value();
                            resumed.wait();
                        }
                    });
            });
            started.get_future().wait();
            // Room for what the process maps now and buffers besides, not for a second clipboard.
            rlimit before{};
            ::getrlimit(RLIMIT_DATA, &before);
            const rlimit bounded{rlim_t(dataBytes() + (32 << 20)), before.rlim_max};
            const bool limited = dataBytes() != 0 && ::setrlimit(RLIMIT_DATA, &bounded) == 0;
            const AgentAnswer posted =
                agent.exchange([&](int fd) { platform::DescriptorIO::writeAll(fd, request, 1 << 20); });
            ::setrlimit(RLIMIT_DATA, &before);
            resume.set_value();
            slow.join();
            if (!limited)
                return "The data the process maps cannot be bounded.\n";
            if (posted.status != 200)
                found += "The new clipboard has status " + std::to_string(posted.status) + ": " +
                         posted.body + "\n";
            if (slowAnswer.status != 200 || received != size || firstDifference != size)
                found += "The slow reader got status " + std::to_string(slowAnswer.status) + " and " +
                         std::to_string(received) + " bytes, the first wrong at " +
                         std::to_string(firstDifference) + ".\n";
            const auto held = agent.guest().clipboard();
            if (!held)
                found += "The clipboard is empty.\n";
            else if (held->type != "public.new" || held->bytes() != std::string_view(request).substr(bodyAt))
                found +=
                    "The clipboard is " + held->type + " of " + std::to_string(held->size()) + " bytes.\n";
        }
        if (const auto parent = platform::OpenFolder::open(scratch))
            parent->remove("root");
        return found;
    });
    EXPECT_EQ(findings, "");
}

// Each row sends a clipboard to a guest that holds another; only one that arrives whole and that
// the disk holds on its way replaces it, and any other is refused with the clipboard as it was.
TEST(AgentClipboard, IsReplacedOnlyByABodyThatArrivesWholeAndIsHeldOnItsWay) {
    // Less than a socket's buffer, so that a body the agent stops reading is still sent whole.
    constexpr std::size_t size = 96 << 10;
    const ClipboardContent before{"public.data", "before"};
    std::string body(size, '\0');
    for (std::size_t offset = 0; offset < size; ++offset)
        body[offset] = patternAt(offset);
    const struct {
        const char* name;
        std::size_t sent;
        bool spoolWritable;
        // The most bytes a file may take: what a full disk leaves.
        rlim_t fileBytes;
        int status;
    } rows[] = {
        {"whole", size, true, RLIM_INFINITY, 200},
        {"cut short", size / 3, true, RLIM_INFINITY, 400},
        {"spool folder not writable", size, false, RLIM_INFINITY, 500},
        {"disk full midway", size, true, 16 << 10, 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        const fs::path scratch = folder.path().toStdString();
        const std::string findings = pelko::testing::runUnprivileged(scratch, [&]() -> std::string {
            std::string found;
            {
                AgentInProcess agent(scratch / "root");
                agent.guest().setClipboard(before);
                if (!row.spoolWritable)
                    ::chmod(scratch.c_str(), 0500);
                const AgentAnswer answer = [&] {
                    const FileSizeLimit limit(row.fileBytes);
                    return agent.exchange([&](int fd) {
                        platform::DescriptorIO::writeAll(
                            fd,
                            "POST /api/v1/clipboard HTTP/1.1\r\nX-Clipboard-Type: public.sent\r\n"
                            "Content-Length: " +
                                std::to_string(size) + "\r\n\r\n" + body.substr(0, row.sent));
                        ::shutdown(fd, SHUT_WR);
                    });
                }();
                ::chmod(scratch.c_str(), 0700);
                if (answer.status != row.status)
                    found +=
                        "The reply has status " + std::to_string(answer.status) + ": " + answer.body + "\n";
                const auto held = agent.guest().clipboard();
                const ClipboardContent expected =
                    row.status == 200 ? ClipboardContent{"public.sent", body} : before;
                if (!held)
                    found += "The clipboard is empty.\n";
                else if (held->type != expected.type || held->bytes() != expected.data)
                    found += "The clipboard is " + held->type + " of " + std::to_string(held->size()) +
                             " bytes.\n";
            }
            if (const auto parent = platform::OpenFolder::open(scratch))
                parent->remove("root");
            return found;
        });
        EXPECT_EQ(findings, "");
        std::error_code ignored;
        EXPECT_TRUE(fs::is_empty(scratch, ignored)) << "the clipboard on its way left a file behind";
    }
}

}  // namespace
}  // namespace pelko::guest::testing
