// A shut folder opened by two at once (the writer's thread to watch or walk it, the agent's to
// change what it holds), each on a thread of its own, is one record from the first opening until
// the last opener is done, with the mode the folder had before the first: whichever puts it back
// last gives it that mode, and a kill at any step between them leaves it known to the next start.
// Run as an ordinary user (nobody under root), whom modes bind, so that the folder is really opened.
#include "platform/guestdisk/GuestDiskWidenedNotes.h"

#include "platform/files/WidenedMode.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskWidened.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/SystemCallKill.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::modeOf;

std::string octal(mode_t mode) {
    std::ostringstream text;
    text << std::oct << mode;
    return text.str();
}

// The guest's folder, as the guest shut it.
constexpr char shutFolder[] = "Private";
constexpr mode_t guestMode = 0000;

// One opener: what it needs of the folder, and the widening it holds.
struct Opener {
    mode_t access;
    std::optional<WidenedMode> held;
};

// The steps of the two openers in the order they are taken, each by its own thread.
enum class Step { widen, putBack, done };
struct Turn {
    int opener;  // 0 the writer, 1 the agent
    Step step;
};

struct Order {
    const char* name;
    Turn turns[6];
};

const Order orders[] = {
    {"the first opener puts it back first",
     {{0, Step::widen},
      {1, Step::widen},
      {0, Step::putBack},
      {0, Step::done},
      {1, Step::putBack},
      {1, Step::done}}},
    {"the last opener puts it back first",
     {{0, Step::widen},
      {1, Step::widen},
      {1, Step::putBack},
      {1, Step::done},
      {0, Step::putBack},
      {0, Step::done}}},
};
constexpr int turnCount = 6;

void PrintTo(const Order& order, std::ostream* out) {
    *out << order.name;
}

// Where the run is cut: after the turn `afterTurn` (-1: none), or, when `atChange` is set, at that
// widening's change of mode, its note taken already.
struct Cut {
    int afterTurn = -1;
    bool atChange = false;
};

std::string describe(const Cut& cut) {
    if (cut.afterTurn < 0)
        return "not cut";
    return std::string(cut.atChange ? "killed at the mode change of turn " : "killed after turn ") +
           std::to_string(cut.afterTurn);
}

// The two openers take their turns on two threads against the folder of `root`, noting through one
// keeper of the record beside `disk`; the process ends as `cut` says.
void takeTurns(const fs::path& disk, const fs::path& root, const Order& order, const Cut& cut) {
    GuestDiskWidenedNotes keeper(disk);
    const WideningNotes notes = keeper.asNotes();
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Opener openers[2] = {{S_IRUSR | S_IXUSR, std::nullopt}, {S_IRWXU, std::nullopt}};
    std::atomic<int> next{0};
    const auto run = [&](int self) {
        for (int turn = 0; turn < turnCount; ++turn) {
            const Turn& mine = order.turns[turn];
            if (mine.opener != self)
                continue;
            while (next.load() != turn)
                std::this_thread::yield();
            Opener& opener = openers[self];
            switch (mine.step) {
                case Step::widen:
                    // The C library changes a mode without following a link through either.
                    if (cut.atChange && cut.afterTurn == turn) {
                        pelko::testing::killAtSystemCall(SYS_fchmodat);
                        pelko::testing::killAtSystemCall(SYS_chmod);
                    }
                    opener.held =
                        WidenedMode::widen(top, shutFolder, opener.access, notes.noting(shutFolder));
                    break;
                case Step::putBack:
                    if (opener.held)
                        opener.held->putBackAt(top, shutFolder);
                    break;
                case Step::done:
                    if (opener.held)
                        notes.done(shutFolder);
                    break;
            }
            if (!cut.atChange && cut.afterTurn == turn)
                ::kill(::getpid(), SIGKILL);
            next.store(turn + 1);
        }
    };
    std::thread agent(run, 1);
    run(0);
    agent.join();
    ::close(top);
}

// Findings of one run: a guest that stored its shut folder, the two openers cut as `cut` says in a
// process of their own, and the next start.
std::string findingsOf(const fs::path& top, const Order& order, const Cut& cut) {
    std::ostringstream out;
    const fs::path disk = top / "disk.img";
    const fs::path root = top / "copy";
    const fs::path folder = root / shutFolder;
    fs::remove_all(root);
    fs::remove(disk);
    fs::remove(guestDiskWidenedRecord(disk));
    std::ofstream(disk, std::ios::binary).close();
    fs::resize_file(disk, 16 << 20);
    fs::create_directories(folder);
    std::ofstream(folder / "note.txt") << "the guest's words";
    ::chmod(folder.c_str(), guestMode);
    GuestDiskStore(disk).commit(root);

    const pid_t child = ::fork();
    if (child < 0)
        return "no child; ";
    if (child == 0) {
        takeTurns(disk, root, order, cut);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool killed = WIFSIGNALED(status);
    if (killed != (cut.afterTurn >= 0))
        out << "the openers ended with status " << status << "; ";
    const mode_t atEnd = modeOf(folder);
    if (!killed) {
        if (atEnd != guestMode)
            out << "the openers left the folder at mode " << octal(atEnd) << "; ";
        if (fs::exists(fs::symlink_status(guestDiskWidenedRecord(disk))))
            out << "the record stays after the openers; ";
    }

    GuestDiskStore store(disk);
    store.checkOut(root);
    if (const mode_t started = modeOf(folder); started != guestMode)
        out << "mode at the end of the openers " << octal(atEnd) << ", after the start " << octal(started)
            << "; ";
    const auto index = store.currentIndex();
    if (const auto held = index.find(shutFolder); held == index.end() || held->second.mode != guestMode)
        out << "the disk does not hold the folder's mode; ";
    ::chmod(folder.c_str(), 0700);
    return out.str();
}

std::vector<Cut> everyCut() {
    std::vector<Cut> cuts{{}};
    for (int turn = 0; turn < turnCount; ++turn) {
        cuts.push_back({turn, false});
        if (turn < 2)
            cuts.push_back({turn, true});
    }
    return cuts;
}

class GuestDiskWidenedNotesTest : public ::testing::TestWithParam<Order> {};

TEST_P(GuestDiskWidenedNotesTest, TheFolderHasItsOwnModeAfterBothOpenersOrAKillAtAnyStep) {
    const Order& order = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path top(scratch.path().toStdString());
    const std::string findings = pelko::testing::runUnprivileged(top, [&] {
        std::string all;
        for (const Cut& cut : everyCut())
            if (const std::string found = findingsOf(top, order, cut); !found.empty())
                all += describe(cut) + ": " + found + "\n";
        return all;
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Orders, GuestDiskWidenedNotesTest, ::testing::ValuesIn(orders),
                         [](const auto& info) {
                             return std::string(info.index == 0 ? "FirstOpenerFirst" : "LastOpenerFirst");
                         });

}  // namespace
}  // namespace pelko::platform
