// A program of the guest starts as it always did, however its child is made: a failed step comes
// back with its errno and leaves no child; a started one leads a process group of its own, reads
// /dev/null, writes to the streams it was given, runs in its working folder with no signal blocked
// and SIGPIPE at its default, and holds none of the guest's descriptors.
#include "peers/guest/GuestPrograms.h"
#include "peers/guest/ProgramStart.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/ProcessTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::guest {
namespace {

using pelko::testing::fileContents;
using platform::UniqueFd;

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe makePipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

StartedProgram startWaitedFor(const ProgramStart& start) {
    StartedProgram started;
    GuestPrograms::startWaitedFor([&](pid_t& child) {
        started = startProgram(start, child);
        return started.pid;
    });
    return started;
}

// A field of /proc/PID/status, as written there.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":"))
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return {};
}

class ProgramStartTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    fs::path folder() const { return fs::path(m_folder.path().toStdString()); }

    QTemporaryDir m_folder;
};

TEST_F(ProgramStartTest, AFailedStepComesBackWithItsErrno) {
    const fs::path shut = folder() / "not-executable";
    std::ofstream(shut) << "#!/bin/sh\n";
    fs::permissions(shut, fs::perms::owner_read | fs::perms::owner_write);
    struct Row {
        const char* name;
        std::string program;
        fs::path workingFolder;
        int error;
    };
    const Row rows[] = {
        {"no such program", (folder() / "missing").string(), folder(), ENOENT},
        {"not executable", shut.string(), folder(), EACCES},
        {"no such working folder", "/bin/true", folder() / "gone", ENOENT},
    };
    Pipe out = makePipe();
    const std::size_t childrenBefore = platform::ProcessTree::childrenOf(::getpid()).size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StartedProgram started = startWaitedFor(
            {row.program, {row.program}, {}, row.workingFolder, out.writeEnd.get(), out.writeEnd.get()});
        EXPECT_EQ(started.pid, -1);
        EXPECT_EQ(started.error, row.error) << std::strerror(started.error);
        EXPECT_FALSE(started.outsideBounds);
        // The failed child is reaped already: nothing of it is left to wait for.
        EXPECT_EQ(platform::ProcessTree::childrenOf(::getpid()).size(), childrenBefore);
    }
}

TEST_F(ProgramStartTest, AStartedProgramIsSetUpAsBefore) {
    // What the guest's own threads have, which its programs must not: blocked signals, an ignored
    // SIGPIPE, a handler, and a descriptor of its own.
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignored {
    }, handled{}, previousPipe{}, previousUsr2{};
    ignored.sa_handler = SIG_IGN;
    handled.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &previousPipe), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &handled, &previousUsr2), 0);
    const UniqueFd guestsOwn(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(guestsOwn);

    Pipe out = makePipe();
    Pipe err = makePipe();
    const fs::path working = folder() / "work";
    fs::create_directory(working);
    const StartedProgram started = startWaitedFor({"/bin/sh",
                                                   {"/bin/sh", "-c", "echo err >&2; echo out; exec sleep 60"},
                                                   {"PATH=/usr/bin:/bin"},
                                                   working,
                                                   out.writeEnd.get(),
                                                   err.writeEnd.get()});
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::sigaction(SIGUSR2, &previousUsr2, nullptr);
    ASSERT_GT(started.pid, 0) << std::strerror(started.error);
    out.writeEnd.reset();
    err.writeEnd.reset();
    char line[16] = {};
    ASSERT_EQ(::read(err.readEnd.get(), line, 4), 4);
    EXPECT_EQ(std::string(line), "err\n");
    ASSERT_EQ(::read(out.readEnd.get(), line, 4), 4);
    EXPECT_EQ(std::string(line), "out\n");

    // Looked at once the shell, which moves its own descriptors about for a redirection, is sleep.
    const std::string proc = "/proc/" + std::to_string(started.pid);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return fileContents(proc + "/comm") == "sleep\n"; },
                                                 std::chrono::seconds(20)));
    EXPECT_EQ(::getpgid(started.pid), started.pid);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), working);
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(statusField(started.pid, "SigBlk"), "0000000000000000");
    const unsigned long long ignoredMask = std::stoull(statusField(started.pid, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignoredMask & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE stayed ignored";
    const auto sameFile = [&](int childFd, int ownFd) {
        return fs::read_symlink(proc + "/fd/" + std::to_string(childFd)) ==
               fs::read_symlink("/proc/self/fd/" + std::to_string(ownFd));
    };
    EXPECT_TRUE(sameFile(STDOUT_FILENO, out.readEnd.get()));
    EXPECT_TRUE(sameFile(STDERR_FILENO, err.readEnd.get()));
    for (const int own : {guestsOwn.get(), out.readEnd.get(), err.readEnd.get()})
        EXPECT_FALSE(fs::exists(fs::symlink_status(proc + "/fd/" + std::to_string(own))))
            << "the program holds the guest's descriptor " << own;

    ASSERT_EQ(::kill(started.pid, SIGKILL), 0);
    const int status = GuestPrograms::waitFor(started.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace pelko::guest
