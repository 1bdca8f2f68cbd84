// Whole writes and reads to the end over real socket pairs: what arrives, what a gone or short peer
// costs, and that an interrupting signal is never mistaken for a failure.
#include "platform/files/DescriptorIO.h"

#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>

namespace pelko::platform {
namespace {

struct Pair {
    UniqueFd ours;
    UniqueFd theirs;
};

Pair socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Bytes that differ from their neighbours, so a lost or repeated slice shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Larger than any socket buffer here, so the writer must wait for the reader.
constexpr std::size_t kLarge = 4 << 20;

struct WriteRow {
    const char* name;
    std::size_t size;
    std::size_t slice;
    // The peer reads this many bytes, then hangs up; npos reads to the end.
    std::size_t peerReads;
};

void PrintTo(const WriteRow& row, std::ostream* out) {
    *out << row.name;
}

class DescriptorIOWriteAll : public testing::TestWithParam<WriteRow> {};

TEST_P(DescriptorIOWriteAll, DeliversEveryByteOrNamesTheError) {
    const WriteRow& row = GetParam();
    Pair pair = socketPair();
    const std::string data = pattern(row.size);
    auto received = std::async(std::launch::async, [&] {
        std::string bytes;
        if (row.peerReads == std::string::npos) {
            EXPECT_EQ(DescriptorIO::readToEnd(pair.theirs.get(), bytes), 0);
        } else {
            bytes.resize(row.peerReads);
            std::size_t done = 0;
            while (done < row.peerReads) {
                const ssize_t count =
                    DescriptorIO::readSome(pair.theirs.get(), bytes.data() + done, row.peerReads - done);
                if (count <= 0)
                    break;
                done += static_cast<std::size_t>(count);
            }
            bytes.resize(done);
        }
        pair.theirs.reset();
        return bytes;
    });
    const int error = DescriptorIO::writeAll(pair.ours.get(), data, row.slice);
    ::shutdown(pair.ours.get(), SHUT_WR);
    const std::string bytes = received.get();
    if (row.peerReads == std::string::npos) {
        EXPECT_EQ(error, 0) << std::strerror(error);
    } else {
        // A peer that hangs up on unread bytes resets the connection; one that read them all just
        // leaves the writer with a broken pipe.
        EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
    }
    const std::size_t wanted = row.peerReads == std::string::npos ? row.size : row.peerReads;
    EXPECT_EQ(bytes.size(), wanted);
    EXPECT_TRUE(bytes == data.substr(0, wanted));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DescriptorIOWriteAll,
    testing::Values(WriteRow{"nothing", 0, 65536, std::string::npos},
                    WriteRow{"oneSlice", 1000, 65536, std::string::npos},
                    WriteRow{"oddSlices", 100003, 7919, std::string::npos},
                    WriteRow{"largerThanTheSocketBuffer", kLarge, 65536, std::string::npos},
                    WriteRow{"oneSliceOfEverything", kLarge, kLarge, std::string::npos},
                    // Without MSG_NOSIGNAL these could end the test program with SIGPIPE.
                    WriteRow{"peerReadsNothing", kLarge, 65536, 0},
                    WriteRow{"shortPeer", kLarge, 65536, 300000}),
    [](const testing::TestParamInfo<WriteRow>& info) { return std::string(info.param.name); });

// No bytes are left unread here, so the error is always the broken pipe, which without
// MSG_NOSIGNAL ends the test program.
TEST(DescriptorIOTest, WritingToAGonePeerIsEPIPE) {
    Pair pair = socketPair();
    pair.theirs.reset();
    EXPECT_EQ(DescriptorIO::writeAll(pair.ours.get(), "late"), EPIPE);
    EXPECT_EQ(DescriptorIO::writeSome(pair.ours.get(), "late", 4), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(DescriptorIOTest, DescriptorsThatAreNotSocketsAreWrittenToo) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reading(fds[0]);
    UniqueFd writing(fds[1]);
    const std::string data = pattern(kLarge);
    auto received = std::async(std::launch::async, [&] {
        std::string bytes;
        EXPECT_EQ(DescriptorIO::readToEnd(reading.get(), bytes, 4096), 0);
        return bytes;
    });
    EXPECT_EQ(DescriptorIO::writeAll(writing.get(), data), 0);
    writing.reset();
    EXPECT_TRUE(received.get() == data);
}

struct ReadRow {
    const char* name;
    std::string sent;
    std::size_t chunk;
    // Whether the peer hangs up after sending; otherwise the read side is non-blocking and the
    // read after the sent bytes fails.
    bool hangUp;
    int expected;
};

void PrintTo(const ReadRow& row, std::ostream* out) {
    *out << row.name;
}

class DescriptorIOReadToEnd : public testing::TestWithParam<ReadRow> {};

TEST_P(DescriptorIOReadToEnd, AppendsWhatArrivedEvenWhenAReadFails) {
    const ReadRow& row = GetParam();
    Pair pair = socketPair();
    if (!row.hangUp) {
        ASSERT_EQ(::fcntl(pair.ours.get(), F_SETFL, O_NONBLOCK), 0);
    }
    auto sender = std::async(std::launch::async, [&] {
        EXPECT_EQ(DescriptorIO::writeAll(pair.theirs.get(), row.sent), 0);
        if (row.hangUp)
            pair.theirs.reset();
    });
    if (!row.hangUp)
        sender.get();
    std::string into = "kept:";
    EXPECT_EQ(DescriptorIO::readToEnd(pair.ours.get(), into, row.chunk), row.expected);
    EXPECT_TRUE(into == "kept:" + row.sent) << into.size();
}

INSTANTIATE_TEST_SUITE_P(Rows, DescriptorIOReadToEnd,
                         testing::Values(ReadRow{"emptyStream", "", 65536, true, 0},
                                         ReadRow{"byteByByte", "seven b", 1, true, 0},
                                         ReadRow{"manyChunks", pattern(kLarge), 4096, true, 0},
                                         ReadRow{"failedReadKeepsWhatCame", "partial", 65536, false, EAGAIN}),
                         [](const testing::TestParamInfo<ReadRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(DescriptorIOTest, NoDescriptorIsEBADF) {
    char byte;
    EXPECT_EQ(DescriptorIO::readSome(-1, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    std::string into;
    EXPECT_EQ(DescriptorIO::readToEnd(-1, into), EBADF);
    EXPECT_EQ(DescriptorIO::writeAll(-1, "x"), EBADF);
}

std::atomic<int> interruptions{0};

void countInterruption(int) {
    ++interruptions;
}

TEST(DescriptorIOTest, ASignalDuringAReadIsNotAFailure) {
    // No SA_RESTART: the kernel ends a blocked read with EINTR, which readSome must retry.
    struct sigaction action {};
    action.sa_handler = countInterruption;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    Pair pair = socketPair();
    interruptions = 0;
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    char buffer[8];
    ssize_t count = 0;
    int error = 0;
    std::thread reader([&] {
        reading = true;
        count = DescriptorIO::readSome(pair.ours.get(), buffer, sizeof buffer);
        error = errno;
        done = true;
    });
    while (!reading)
        std::this_thread::yield();
    // Each signal goes once the one before was handled; most find the reader blocked. A reader
    // that gave up on the first one has returned before the answer is written.
    for (int sent = 0; sent < 20 && !done; ++sent) {
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        while (interruptions <= sent && !done)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(DescriptorIO::writeAll(pair.theirs.get(), "answer"), 0);
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(count, 6) << std::strerror(error);
    EXPECT_EQ(std::string(buffer, 6), "answer");
}

}  // namespace
}  // namespace pelko::platform
