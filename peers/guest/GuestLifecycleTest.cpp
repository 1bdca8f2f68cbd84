// How the real guest program starts, stops, saves, restores, hangs and crashes, as the machine
// sees it through exit statuses and sockets, and the ctl command as a script uses it.
#include "kit/protocol/AXTreeResponse.h"
#include "kit/protocol/ExecResponse.h"
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/URLListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "peers/guest/SocketIO.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/CaseName.h"
#include "platform/testing/RunningProcesses.h"
#include "platform/testing/TreeContents.h"
#include "platform/virt/RuntimeFolder.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using pelko::testing::aProgramRunsWith;

namespace pelko::guest::testing {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

class GuestLifecycleTest : public ::testing::Test {
protected:
    void TearDown() override {
        m_guest.kill();
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }
    GuestProcess m_guest;
};

TEST_F(GuestLifecycleTest, SocketsArePrivateAndControlComesLast) {
    ASSERT_TRUE(m_guest.start());
    for (const auto* name :
         {"vsock-5000.sock", "vsock-5001.sock", "vsock-5002.sock", "vsock-5003.sock", "control.sock"}) {
        const auto status = fs::status(m_guest.runtime() / name);
        EXPECT_EQ(status.type(), fs::file_type::socket) << name;
        EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    EXPECT_TRUE(fs::is_directory(m_guest.home()));
}

TEST_F(GuestLifecycleTest, StopRequestEndsCleanlyWithStatusZero) {
    ASSERT_TRUE(m_guest.start());
    EXPECT_EQ(m_guest.control({{"op", "requestStop"}}), nlohmann::json({{"ok", true}}));
    const auto status = m_guest.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(fs::is_empty(m_guest.runtime()));
}

TEST_F(GuestLifecycleTest, AnyEndOfTheGuestEndsWhatCommandsLeftRunning) {
    struct Row {
        const char* name;
        const char* marker;
        std::function<void(GuestProcess&)> end;
    };
    const Row rows[] = {
        {"a clean stop", "31337", [](GuestProcess& guest) { EXPECT_EQ(guest.ctl({"stop"}).first, 0); }},
        {"a SIGKILL", "31338", [](GuestProcess& guest) { ::kill(guest.pid(), SIGKILL); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuestProcess guest;
        ASSERT_TRUE(guest.start());
        // A number of this test process's own, so that tests running side by side do not meet.
        const std::string marker = row.marker + std::to_string(::getpid());
        const std::string command = "sleep " + marker + " >/dev/null 2>&1 &";
        ASSERT_EQ(guest.json("POST", "/api/v1/exec", nlohmann::json{{"command", command}})["status"], 200);
        ASSERT_TRUE(aProgramRunsWith({marker}));
        row.end(guest);
        ASSERT_TRUE(guest.waitForExit());
        EXPECT_FALSE(aProgramRunsWith({marker}));
    }
}

TEST_F(GuestLifecycleTest, AKilledGuestHoldingItsAddressLeavesNoRuntimeFolder) {
    // The address is one of the test's own, so no machine of the host can hold it.
    auto reservation = platform::RuntimeFolder::reserveAddress(m_guest.address());
    ASSERT_TRUE(reservation);
    ASSERT_TRUE(m_guest.start({}, reservation->get()));
    reservation->reset();
    EXPECT_FALSE(platform::RuntimeFolder::reserveAddress(m_guest.address()));
    ::kill(m_guest.pid(), SIGKILL);
    ASSERT_TRUE(m_guest.waitForExit());
    EXPECT_FALSE(fs::exists(m_guest.runtime()));
    // The keeper gives the address back as it ends, a moment after its program is gone from view.
    bool released = false;
    for (int attempt = 0; attempt < 1000 && !released; ++attempt) {
        released = platform::RuntimeFolder::reserveAddress(m_guest.address()).has_value();
        if (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
}

TEST_F(GuestLifecycleTest, TheGuestsFilesLiveInItsDisk) {
    const fs::path disk = m_guest.scratch() / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 8 << 20);
    const fs::path root = m_guest.scratch() / "root";
    const auto boot = [&] {
        // Each run starts from an empty working copy, as a machine's fresh runtime folder gives.
        fs::remove_all(root);
        fs::create_directories(root);
        return m_guest.start({"--disk", disk.string()});
    };
    const auto write = [&](const std::string& text) {
        return m_guest.json("POST", "/api/v1/exec",
                            nlohmann::json{{"command", "echo " + text + " > note.txt"}});
    };
    const auto note = [&] {
        std::ifstream in(m_guest.home() / "note.txt");
        std::string text;
        in >> text;
        return text;
    };

    ASSERT_TRUE(boot());
    ASSERT_EQ(write("first")["status"], 200);
    EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(m_guest.waitForExit());

    ASSERT_TRUE(boot());
    EXPECT_EQ(note(), "first");
    ASSERT_EQ(write("second")["status"], 200);
    // Within a commit interval the disk has it; a SIGKILL after that loses nothing.
    const platform::GuestDiskStore store(disk);
    bool committed = false;
    for (int attempt = 0; attempt < 300 && !committed; ++attempt) {
        const fs::path peek = m_guest.scratch() / ("peek" + std::to_string(attempt));
        fs::create_directories(peek);
        // The guest may commit while this reads, and hand back the blocks being read: such a
        // read is refused as damaged and simply looked at again.
        try {
            store.restore(peek);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::ifstream in(peek / fs::relative(m_guest.home(), root) / "note.txt");
        std::string text;
        committed = (in >> text) && text == "second";
        if (!committed)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(committed);
    m_guest.kill();

    ASSERT_TRUE(boot());
    EXPECT_EQ(note(), "second");
}

// A stop signal while the start unpacks a disk of many entries ends the guest there rather than
// after the start, and the next start brings every one of the guest's files.
TEST_F(GuestLifecycleTest, AStopSignalWhileTheStartUnpacksEndsItAndTheNextStartHasEveryFile) {
    const fs::path disk = m_guest.scratch() / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 64 << 20);
    constexpr int manyFolders = 30000;
    platform::testing::GuestDiskState state(2);
    state.folder("many");
    char name[32];
    for (int i = 0; i < manyFolders; ++i) {
        std::snprintf(name, sizeof(name), "many/%06d", i);
        state.folder(name);
    }
    // The last entry the start makes.
    state.file("zz-last", "the last file");
    state.writeTo(disk);
    const fs::path root = m_guest.scratch() / "root";

    ASSERT_TRUE(m_guest.spawn({"--disk", disk.string()}));
    bool unpacking = false;
    for (int round = 0; round < 120000 && !unpacking; ++round) {
        std::error_code error;
        unpacking = fs::exists(root / "many", error) && !fs::is_empty(root / "many", error);
        if (!unpacking)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(unpacking) << "The start never began to unpack the disk.";
    ::kill(m_guest.pid(), SIGTERM);
    const auto status = m_guest.waitForExit(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "The guest went on after the stop signal.";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(fs::exists(root / "zz-last")) << "The start went on to its end after the stop signal.";

    ASSERT_TRUE(m_guest.start({"--disk", disk.string()}));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "many"), fs::directory_iterator()), manyFolders);
    std::ifstream last(root / "zz-last");
    std::string text;
    std::getline(last, text);
    EXPECT_EQ(text, "the last file");
}

TEST_F(GuestLifecycleTest, FilesWrittenASecondBeforeAKillAreAllThereAfterARestart) {
    const fs::path disk = m_guest.scratch() / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 256 << 20);
    const auto contents = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Every file the guest wrote and kept, with its bytes; the working copy is never cleared, so
    // each start meets what the kill left in it.
    std::map<std::string, std::string> expected;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(m_guest.start({"--disk", disk.string()}));
        for (const auto& [name, bytes] : expected)
            ASSERT_EQ(contents(m_guest.home() / name), bytes) << name;
        const std::string prefix = "r" + std::to_string(round);
        const std::string command = "mkdir -p " + prefix +
                                    "/deep && for i in 1 2 3 4 5 6 7 8; do head -c 262144 "
                                    "/dev/urandom > " +
                                    prefix + "/deep/$i.bin; done" +
                                    (round > 0 ? " && rm r" + std::to_string(round - 1) + "/deep/1.bin" : "");
        ASSERT_EQ(m_guest.json("POST", "/api/v1/exec", nlohmann::json{{"command", command}})["status"], 200);
        if (round > 0)
            expected.erase("r" + std::to_string(round - 1) + "/deep/1.bin");
        for (int i = 1; i <= 8; ++i) {
            const std::string name = prefix + "/deep/" + std::to_string(i) + ".bin";
            expected[name] = contents(m_guest.home() / name);
            ASSERT_EQ(expected[name].size(), 262144u);
        }
        // The promise under test: a second after the write, a SIGKILL loses none of it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Written just before the kill: may or may not be kept, but never half of another state.
        m_guest.json("POST", "/api/v1/exec",
                     nlohmann::json{{"command", "head -c 65536 /dev/zero > late.bin"}});
        m_guest.kill();
    }
    ASSERT_TRUE(m_guest.start({"--disk", disk.string()}));
    for (const auto& [name, bytes] : expected)
        EXPECT_EQ(contents(m_guest.home() / name), bytes) << name;
    EXPECT_FALSE(fs::exists(m_guest.home() / "r1/deep/1.bin"));
    // The disk alone, read into an empty folder, holds the same.
    const fs::path peek = m_guest.scratch() / "peek";
    platform::GuestDiskStore(disk).restore(peek);
    for (const auto& [name, bytes] : expected)
        EXPECT_EQ(contents(peek / fs::relative(m_guest.home(), m_guest.scratch() / "root") / name), bytes)
            << name;
}

// A program the guest runs that is still writing when the guest stops is ended before the last
// write-back: what it wrote is on the disk as the working copy has it, never a part of it that a
// start then puts back in place of the rest. Many rounds, as the program's end races the stop
// (40: each round starts and stops a whole guest, and the case has two minutes on a loaded machine).
TEST_F(GuestLifecycleTest, WhatAProgramEndedByTheStopWroteIsOnTheDiskAsTheWorkingCopyHasIt) {
    const fs::path disk = m_guest.scratch() / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 512 << 20);
    const fs::path root = m_guest.scratch() / "root";
    const auto sizeOf = [](const fs::path& file) {
        std::error_code error;
        const auto size = fs::file_size(file, error);
        return error ? std::uintmax_t(0) : size;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(m_guest.start({"--disk", disk.string()}));
        // Appends 4 MiB at a time in the background until the stop ends it; at 64 MiB it only waits
        // (a slow machine may get that far before the stop), so that the disk, 256 MiB of files, always
        // has room for the file and its version before.
        ASSERT_EQ(m_guest.json("POST", "/api/v1/exec",
                               nlohmann::json{{"command",
                                               "rm -f log; (i=0; while [ $i -lt 16 ]; do dd if=/dev/zero "
                                               "bs=1M count=4 >> log; i=$((i+1)); done; sleep 600) "
                                               ">/dev/null 2>&1 &"}})["status"],
                  200);
        for (int wait = 0; wait < 10000 && sizeOf(m_guest.home() / "log") == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
        ASSERT_TRUE(m_guest.waitForExit());
        const fs::path peek = m_guest.scratch() / "peek";
        platform::GuestDiskStore(disk).restore(peek);
        const auto written = sizeOf(m_guest.home() / "log");
        EXPECT_NE(written, 0u);
        EXPECT_EQ(sizeOf(peek / fs::relative(m_guest.home(), root) / "log"), written);
        fs::remove_all(peek);
    }
}

// A disk of someone else's making that holds links where the guest's own folders go: the guest
// comes up with its home inside its root, its commands run there, and neither the start nor a
// file the host sends afterwards makes or changes anything elsewhere.
// A guest that fills its disk loses nothing: what fits is stored, the file the disk has no room
// for stays in the working copy through the stop and the next start, and the record says so.
TEST_F(GuestLifecycleTest, AFileItsFullDiskCannotTakeStaysThroughAStopAndAStart) {
    // The files' region is 4 MiB less two slots.
    const fs::path disk = m_guest.scratch() / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 8 << 20);
    const std::uintmax_t bigBytes = 5 << 20;
    ASSERT_TRUE(m_guest.start({"--disk", disk.string()}));
    // Written aside and renamed into place: a commit may store a part of a file still being
    // written, which the disk would then rightly keep as the file's version before.
    const std::string command =
        "head -c " + std::to_string(bigBytes) +
        " /dev/zero | tr '\\0' b > .big.part && mv .big.part big.bin && echo stored > note.txt";
    ASSERT_EQ(m_guest.json("POST", "/api/v1/exec", nlohmann::json{{"command", command}})["status"], 200);
    const fs::path home = m_guest.home();
    ASSERT_EQ(fs::file_size(home / "big.bin"), bigBytes);
    EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(m_guest.waitForExit());

    const fs::path root = m_guest.scratch() / "root";
    const fs::path inGuest = fs::relative(home, root);
    const auto sentence = platform::guestDiskUnstoredSentence(disk);
    ASSERT_TRUE(sentence) << "the stop said everything was stored";
    EXPECT_NE(sentence->find("(the disk is full): '" + (inGuest / "big.bin").string() + "', kept in"),
              std::string::npos)
        << *sentence;
    const fs::path peek = m_guest.scratch() / "peek";
    platform::GuestDiskStore(disk).restore(peek);
    EXPECT_FALSE(fs::exists(peek / inGuest / "big.bin"));
    std::ifstream stored(peek / inGuest / "note.txt");
    std::string text;
    EXPECT_TRUE((stored >> text) && text == "stored") << "what fits was not stored";

    // The next start over the working copy keeps the file the disk did not take.
    ASSERT_TRUE(m_guest.start({"--disk", disk.string()}));
    EXPECT_EQ(fs::file_size(m_guest.home() / "big.bin"), bigBytes);
}

TEST_F(GuestLifecycleTest, LinksItsDiskHoldsWhereTheGuestsOwnFoldersGoLeadNowhere) {
    const fs::path outside = m_guest.scratch() / "outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "file") << "someone's file";
    const auto before = pelko::testing::treeContents(outside);
    const fs::path disk = m_guest.scratch() / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 8 << 20);
    platform::testing::GuestDiskState(2)
        .link("Users", (outside / "folder").string())
        .link("Volumes", (outside / "folder").string())
        .writeTo(disk);

    ASSERT_TRUE(m_guest.start({"--disk", disk.string()}));
    EXPECT_EQ(pelko::testing::treeContents(outside), before);
    const fs::path root = fs::canonical(m_guest.scratch() / "root");
    const auto pwd = kit::ExecResponse::decode(
        m_guest.json("POST", "/api/v1/exec", nlohmann::json{{"command", "pwd"}})["body"]);
    EXPECT_EQ(fs::path(pwd.stdout.substr(0, pwd.stdout.size() - 1)).parent_path(), root / "Users");
    const auto logs = kit::LogListResponse::decode(m_guest.json("GET", "/api/v1/logs")["body"]).logs;
    for (const char* told : {"Replaced the link /Users with the folder the guest needs there.",
                             "Replaced the link /Volumes with the folder the guest needs there."})
        EXPECT_NE(std::find(logs.begin(), logs.end(), told), logs.end()) << told;

    // A Desktop that the guest made a link to a folder elsewhere takes no file from the host.
    const std::string link = "ln -s '" + (outside / "folder").string() + "' Desktop";
    ASSERT_EQ(m_guest.json("POST", "/api/v1/exec", nlohmann::json{{"command", link}})["status"], 200);
    const fs::path sent = m_guest.scratch() / "sent.txt";
    std::ofstream(sent) << "sent";
    EXPECT_NE(m_guest.ctl({"queue-file", sent.string()}).first, 0);
    EXPECT_EQ(pelko::testing::treeContents(outside), before);
}

TEST_F(GuestLifecycleTest, RefusedStopKeepsTheGuestRunning) {
    ASSERT_TRUE(m_guest.start());
    EXPECT_EQ(m_guest.ctl({"refuse-stop", "on"}).first, 0);
    const auto answer = m_guest.control({{"op", "requestStop"}});
    EXPECT_TRUE(answer.at("error").is_string());
    EXPECT_FALSE(m_guest.waitForExit(std::chrono::milliseconds(200)));
    EXPECT_EQ(m_guest.request("GET", "/health").statusCode, 200);
    EXPECT_EQ(m_guest.ctl({"refuse-stop", "off"}).first, 0);
    EXPECT_EQ(m_guest.control({{"op", "requestStop"}}), nlohmann::json({{"ok", true}}));
    EXPECT_TRUE(m_guest.waitForExit());
}

TEST_F(GuestLifecycleTest, CrashDiesBySIGABRT) {
    ASSERT_TRUE(m_guest.start());
    m_guest.ctl({"crash"});
    const auto status = m_guest.waitForExit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGABRT);
}

TEST_F(GuestLifecycleTest, HangStopsAnsweringUntilKilled) {
    ASSERT_TRUE(m_guest.start());
    EXPECT_EQ(m_guest.ctl({"hang"}).first, 0);
    const UniqueFd control = SocketIO::connectUnix(GuestRuntime::controlPath(m_guest.runtime()));
    DescriptorIO::writeAll(control.get(), "{\"op\":\"requestStop\"}\n");
    pollfd entry{control.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 300), 0);
    EXPECT_FALSE(m_guest.waitForExit(std::chrono::milliseconds(0)));
    m_guest.kill();
    const auto status = m_guest.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

// The same save as the first version of the file wrote it: one JSON line, byte strings in base64.
void rewriteAsFirstVersion(const fs::path& save) {
    SaveFileParts parts = SaveFileParts::read(save);
    nlohmann::json& state = parts.state;
    std::vector<std::string> blobs;
    std::size_t offset = 0;
    for (const auto& size : state.at("blobs")) {
        blobs.push_back(parts.blobs.substr(offset, size.get<std::size_t>()));
        offset += size.get<std::size_t>();
    }
    state.erase("blobs");
    const auto inline64 = [&](nlohmann::json& holder) {
        const auto& bytes = blobs.at(holder.at("blob").get<std::size_t>());
        holder["data"] = QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString();
        holder.erase("blob");
    };
    inline64(state["guest"]["clipboard"]);
    for (auto& entry : state["guest"]["fileQueue"])
        inline64(entry);
    nlohmann::json first = nlohmann::json::parse(parts.header);
    first["version"] = 1;
    parts.header = first.dump();
    parts.blobs.clear();
    parts.write(save);
}

// The host paths of the queued file and of the save are any bytes a folder name may hold.
struct HostFolderRow {
    const char* name;
    std::string folder;
};

void PrintTo(const HostFolderRow& row, std::ostream* out) {
    *out << row.name;
}

class GuestLifecycleHostFolder : public GuestLifecycleTest,
                                 public ::testing::WithParamInterface<HostFolderRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, GuestLifecycleHostFolder,
                         ::testing::Values(HostFolderRow{"UTF8", "host é"},
                                           HostFolderRow{"NotUTF8", "host\xff\x9b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GuestLifecycleHostFolder, SaveAndRestoreKeepTheGuestAsItWas) {
    ASSERT_TRUE(m_guest.start());
    const fs::path host = m_guest.scratch() / GetParam().folder;
    fs::create_directories(host);
    const fs::path hostFile = host / "notes.txt";
    std::ofstream(hostFile) << "queued bytes";
    const std::string clipboard("two\nlines\0and a NUL\n", 21);
    const fs::path clipboardFile = m_guest.scratch() / "clipboard.bin";
    std::ofstream(clipboardFile, std::ios::binary) << clipboard;
    EXPECT_EQ(m_guest.ctl({"set-clipboard", "--type", "public.data", clipboardFile.string()}).first, 0);
    const auto [queued, guestPath] = m_guest.ctl({"queue-file", hostFile.string()});
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(m_guest.ctl({"announce-url", "https://example.com/"}).first, 0);
    EXPECT_EQ(m_guest.ctl({"front-app", "TextEdit"}).first, 0);
    EXPECT_EQ(m_guest.json("POST", "/api/v1/input", nlohmann::json{{"text", "draft"}})["status"], 200);
    const int port = std::stoi(m_guest.ctl({"listen", "0"}).second);
    const fs::path save = host / "suspend.vzvmsave";
    const auto [saved, savedAnswer] = m_guest.ctl({"save", save.string()});
    ASSERT_EQ(saved, 0) << savedAnswer;
    m_guest.kill();

    std::ifstream header(save);
    std::string first;
    std::getline(header, first);
    EXPECT_EQ(nlohmann::json::parse(first), nlohmann::json({{"format", "pelkovm-saved-state"},
                                                            {"version", 2},
                                                            {"fingerprint", m_guest.fingerprint()}}));

    const auto restoresAsItWas = [&] {
        // The file the guest queued goes with the save, even if the folder lost it meanwhile.
        fs::remove_all(m_guest.home() / "Desktop");
        ASSERT_TRUE(m_guest.start({"--restore", save.string()}));
        EXPECT_EQ(m_guest.request("GET", "/api/v1/clipboard").body, clipboard);
        const auto logs = kit::WireCoding::decodeBody<kit::LogListResponse>(
            m_guest.request("GET", "/api/v1/logs").body.value());
        EXPECT_TRUE(std::ranges::any_of(
            logs.logs, [](const std::string& line) { return line.starts_with("Restored from "); }));
        const auto files = kit::WireCoding::decodeBody<kit::FileListResponse>(
            m_guest.request("GET", "/api/v1/files").body.value());
        ASSERT_EQ(files.files.size(), 1u);
        EXPECT_EQ(files.files[0] + "\n", guestPath);
        EXPECT_EQ(m_guest.request("GET", "/api/v1/files/" + files.files[0]).body, "queued bytes");
        EXPECT_EQ(kit::WireCoding::decodeBody<kit::URLListResponse>(
                      m_guest.request("GET", "/api/v1/urls").body.value())
                      .urls,
                  std::vector<std::string>{"https://example.com/"});
        const auto focused = m_guest.json("GET", "/api/v1/accessibility/focused")["body"];
        EXPECT_EQ(focused.at("app"), "TextEdit");
        EXPECT_EQ(focused.at("value"), "draft");
        std::string reply;
        const UniqueFd tunnel = m_guest.connect(GuestRuntime::tunnelPort);
        DescriptorIO::writeAll(tunnel.get(), "CONNECT " + std::to_string(port) + "\r\n");
        char buffer[64];
        const ssize_t count = DescriptorIO::readSome(tunnel.get(), buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(0L, count))), "OK\r\n");
        m_guest.kill();
    };
    {
        SCOPED_TRACE("as saved");
        restoresAsItWas();
    }
    {
        // A machine suspended by an earlier build resumes as well.
        SCOPED_TRACE("the first version of the file");
        rewriteAsFirstVersion(save);
        restoresAsItWas();
    }
}

TEST_F(GuestLifecycleTest, AQueuedFileReplacedByAFIFOIsSavedWithoutItsBytes) {
    ASSERT_TRUE(m_guest.start());
    const fs::path hostFile = m_guest.scratch() / "pipe.txt";
    std::ofstream(hostFile) << "queued bytes";
    ASSERT_EQ(m_guest.ctl({"queue-file", hostFile.string()}).first, 0);
    const fs::path queued = m_guest.home() / "Desktop" / "pipe.txt";
    ASSERT_TRUE(fs::remove(queued));
    ASSERT_EQ(::mkfifo(queued.c_str(), 0600), 0);
    // Opening the FIFO to read it would wait for a writer for ever.
    const fs::path save = m_guest.scratch() / "suspend.vzvmsave";
    EXPECT_EQ(m_guest.control({{"op", "saveState"}, {"path", save.string()}}),
              nlohmann::json({{"ok", true}}));
}

TEST_F(GuestLifecycleTest, RestoreRefusesASaveOfAnotherConfiguration) {
    const fs::path save = m_guest.scratch() / "other.vzvmsave";
    std::ofstream(save) << R"({"format":"pelkovm-saved-state","version":1,"fingerprint":"beef"})"
                        << "\n{}\n";
    EXPECT_FALSE(m_guest.start({"--restore", save.string()}));
    const auto status = m_guest.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

TEST_F(GuestLifecycleTest, BadLaunchesFailWithoutServing) {
    EXPECT_FALSE(m_guest.start({"--display", "10x10"}));
    fs::permissions(m_guest.runtime(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    EXPECT_FALSE(m_guest.start());
    EXPECT_TRUE(fs::is_empty(m_guest.runtime()));
}

TEST_F(GuestLifecycleTest, RecoveryBootShowsTheRecoveryWindow) {
    ASSERT_TRUE(m_guest.start({"--recovery"}));
    const auto tree =
        kit::AXTreeResponse::decode(m_guest.json("GET", "/api/v1/accessibility?depth=1")["body"]);
    EXPECT_EQ(tree.window, "Recovery");
}

TEST_F(GuestLifecycleTest, SharedFoldersAppearUnderMySharedFiles) {
    const fs::path shared = m_guest.scratch() / "Docs";
    fs::create_directories(shared);
    std::ofstream(shared / "a.txt") << "a";
    ASSERT_TRUE(m_guest.start({"--share", "com.apple.virtio-fs.automount=" + shared.string() + ":ro"}));
    const auto listing = m_guest.json("GET", "/api/v1/fs?path=/Volumes/My%20Shared%20Files/Docs")["body"];
    EXPECT_EQ(listing.at("entries").at(0).at("name"), "a.txt");
    EXPECT_EQ(m_guest.json("POST", "/api/v1/fs/mkdir",
                           nlohmann::json{{"path", "/Volumes/My Shared Files/Docs/x"}})["status"],
              403);
    ASSERT_EQ(m_guest.control({{"op", "setShares"}, {"shares", nlohmann::json::array()}}),
              nlohmann::json({{"ok", true}}));
    EXPECT_EQ(m_guest.json("GET", "/api/v1/fs?path=/Volumes/My%20Shared%20Files/Docs")["status"], 404);
}

TEST_F(GuestLifecycleTest, ControlDrivesTheScreenAndInput) {
    ASSERT_TRUE(m_guest.start({"--display", "800x600"}));
    std::string png;
    const auto answer = m_guest.control({{"op", "screen"}}, &png);
    EXPECT_EQ(answer.at("width"), 800);
    EXPECT_EQ(answer.at("height"), 600);
    EXPECT_EQ(answer.at("length"), png.size());
    EXPECT_TRUE(png.starts_with("\x89PNG"));
    // A display that names the picture it has gets no bytes until the screen changes.
    std::string same;
    const auto unchanged = m_guest.control({{"op", "screen"}, {"known", answer.at("version")}}, &same);
    EXPECT_EQ(unchanged.at("unchanged"), true);
    EXPECT_EQ(unchanged.at("length"), 0);
    EXPECT_TRUE(same.empty());
    EXPECT_EQ(m_guest.ctl({"front-app", "Terminal"}).first, 0);
    for (const char* key : {"e", "c", "h", "o"})
        m_guest.control({{"op", "key"}, {"key", key}, {"text", key}, {"down", true}});
    EXPECT_EQ(m_guest.json("GET", "/api/v1/accessibility/focused")["body"].at("value"), "echo");
    std::string changed;
    const auto typed = m_guest.control({{"op", "screen"}, {"known", answer.at("version")}}, &changed);
    EXPECT_EQ(typed.at("unchanged"), false);
    EXPECT_NE(typed.at("version"), answer.at("version"));
    EXPECT_TRUE(changed.starts_with("\x89PNG"));
    EXPECT_EQ(m_guest.control({{"op", "pointer"}, {"action", "down"}, {"x", 5}, {"y", 5}}),
              nlohmann::json({{"ok", true}}));
    EXPECT_EQ(m_guest.control({{"op", "setNetwork"}, {"attached", false}}), nlohmann::json({{"ok", true}}));
    // The display follows its view: the next picture has the new size; a size out of bounds is
    // refused.
    EXPECT_EQ(m_guest.control({{"op", "display"}, {"width", 800}, {"height", 450}}),
              nlohmann::json({{"ok", true}}));
    const auto reshaped = m_guest.control({{"op", "screen"}});
    EXPECT_EQ(reshaped.at("width"), 800);
    EXPECT_EQ(reshaped.at("height"), 450);
    for (const auto& size : {nlohmann::json{{"width", 800}}, nlohmann::json{{"width", 100}, {"height", 450}},
                             nlohmann::json{{"width", 800}, {"height", 9000}}}) {
        auto request = size;
        request["op"] = "display";
        EXPECT_TRUE(m_guest.control(request).at("error").is_string()) << request.dump();
    }
    EXPECT_TRUE(m_guest.control({{"op", "fly"}}).at("error").is_string());
    EXPECT_TRUE(m_guest.control({{"nope", 1}}).at("error").is_string());
}

// The display waits for the next picture instead of asking again and again: a waiting request
// is answered once the screen changes, and with "unchanged" when the wait runs out first.
TEST_F(GuestLifecycleTest, AWaitingScreenRequestIsAnsweredWhenTheScreenChanges) {
    ASSERT_TRUE(m_guest.start({"--display", "800x600"}));
    const auto first = m_guest.control({{"op", "screen"}});
    const auto idle = m_guest.control({{"op", "screen"}, {"known", first.at("version")}, {"wait", 50}});
    EXPECT_EQ(idle.at("unchanged"), true);
    EXPECT_EQ(idle.at("version"), first.at("version"));

    const auto started = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] {
        std::string png;
        auto answer =
            m_guest.control({{"op", "screen"}, {"known", first.at("version")}, {"wait", 10000}}, &png);
        return std::pair(answer, png);
    });
    EXPECT_EQ(m_guest.ctl({"front-app", "Terminal"}).first, 0);
    const auto [answer, png] = waiting.get();
    EXPECT_EQ(answer.at("unchanged"), false);
    EXPECT_NE(answer.at("version"), first.at("version"));
    EXPECT_TRUE(png.starts_with("\x89PNG"));
    // Answered by the change, not by the end of the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

struct CtlRow {
    std::vector<std::string> action;
    int status;
};

void PrintTo(const CtlRow& row, std::ostream* out) {
    for (const auto& word : row.action)
        *out << word << ' ';
}

class GuestCtlTest : public ::testing::TestWithParam<CtlRow> {};

TEST_P(GuestCtlTest, ExitStatusSaysWhetherTheActionWorked) {
    GuestProcess guest;
    ASSERT_TRUE(guest.start());
    EXPECT_EQ(guest.ctl(GetParam().action).first, GetParam().status);
    guest.kill();
}

INSTANTIATE_TEST_SUITE_P(
    Actions, GuestCtlTest,
    ::testing::Values(CtlRow{{"set-clipboard", "x"}, 0}, CtlRow{{"set-clipboard", "\xff\xfe"}, 1},
                      CtlRow{{"log", "caf\xe9"}, 1}, CtlRow{{"front-app", "Safari"}, 0},
                      CtlRow{{"listen", "0"}, 0}, CtlRow{{"close", "1"}, 1}, CtlRow{{"listen", "70000"}, 1},
                      CtlRow{{"log", "hello"}, 0}, CtlRow{{"agent", "maybe"}, 1},
                      CtlRow{{"queue-file", "/nonexistent"}, 1}, CtlRow{{"refuse-stop", "on"}, 0},
                      CtlRow{{"save-delay", "250"}, 0}, CtlRow{{"save-delay", "soon"}, 1}, CtlRow{{"fly"}, 1},
                      CtlRow{{}, 2}),
    [](const auto& info) {
        std::string words;
        for (const auto& word : info.param.action)
            words += word + " ";
        return platform::testing::caseName(info.index, words);
    });

}  // namespace
}  // namespace pelko::guest::testing
