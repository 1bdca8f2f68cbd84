// Runtime folders: where they live, that they are private with short socket paths, that each
// holds its own address, and that nothing stays when they go.
#include "platform/virt/RuntimeFolder.h"

#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

// Whether this process holds the address's reservation: the inode of the bound abstract name
// ("@pelkovm/guest-address/<address>" in /proc/net/unix) among this process's descriptors. Other
// test processes claim addresses too, so one given back may be taken again at once.
bool reservedHere(const std::string& address) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, number, path;
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> number >> path &&
            path == "@pelkovm/guest-address/" + address)
            inode = number;
    }
    if (inode.empty())
        return false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error))
        if (fs::read_symlink(entry.path(), error).string() == "socket:[" + inode + "]")
            return true;
    return false;
}

class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        m_previous = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    }
    void TearDown() override {
        if (m_previous)
            ::setenv("XDG_RUNTIME_DIR", m_previous->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::path runtime() const { return m_folder.path().toStdString(); }

    QTemporaryDir m_folder;
    std::optional<std::string> m_previous;
};

TEST_F(RuntimeFolderTest, LivesInTheUsersRuntimeFolderWhenItIsUsable) {
    const fs::path fallback = "/tmp/pelkovm-" + std::to_string(::getuid());
    struct Row {
        const char* name;
        std::optional<std::string> value;
        fs::path expected;
    };
    const std::vector<Row> rows = {
        {"set", runtime().string(), runtime() / "pelkovm"},
        {"unset", std::nullopt, fallback},
        {"relative", "run/user", fallback},
        {"too long for socket paths", (runtime() / std::string(80, 'x')).string(), fallback},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.value)
            ::setenv("XDG_RUNTIME_DIR", row.value->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(RuntimeFolder::baseFolder(), row.expected);
        EXPECT_EQ(fs::status(row.expected).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(RuntimeFolderTest, EachClaimHasItsOwnPrivateFolderAndAddress) {
    auto first = RuntimeFolder::claim();
    auto second = RuntimeFolder::claim();
    EXPECT_NE(first->address(), second->address());
    EXPECT_NE(first->path(), second->path());
    for (const auto* folder : {first.get(), second.get()}) {
        EXPECT_TRUE(folder->address().starts_with("127."));
        EXPECT_NE(folder->address(), "127.0.0.1");
        EXPECT_EQ(folder->path().parent_path(), runtime() / "pelkovm");
        EXPECT_EQ(fs::status(folder->path()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_LE(folder->socketPath("vsock-4294967295.sock").string().size(),
                  RuntimeFolder::longestSocketPath);
    }

    // A folder goes with everything in it, and its address is free again.
    const fs::path path = first->path();
    const std::string address = first->address();
    std::ofstream(path / "control.sock") << "";
    EXPECT_FALSE(RuntimeFolder::reserveAddress(address));
    EXPECT_TRUE(reservedHere(address));
    first.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(reservedHere(address));
}

TEST_F(RuntimeFolderTest, AnAddressIsTheHostsNotTheSessions) {
    // A machine of this session, one of another user (it holds the lowest free address, as its
    // claim would), and one claimed from another session's runtime folder: three addresses.
    auto ours = RuntimeFolder::claim();
    std::string foreignAddress;
    std::optional<UniqueFd> foreign;
    for (int host = 1; !foreign && host < 255; ++host) {
        foreignAddress = "127.77.0." + std::to_string(host);
        foreign = RuntimeFolder::reserveAddress(foreignAddress);
    }
    ASSERT_TRUE(foreign);
    fs::create_directories(runtime() / "other");
    ::setenv("XDG_RUNTIME_DIR", (runtime() / "other").c_str(), 1);
    auto other = RuntimeFolder::claim();
    EXPECT_EQ(other->path().parent_path(), runtime() / "other" / "pelkovm");
    EXPECT_NE(other->address(), ours->address());
    EXPECT_NE(other->address(), foreignAddress);
}

TEST_F(RuntimeFolderTest, ReplacesWhatACrashedHolderLeft) {
    // A holder that died left its folder; its reservation went with it. The folder of a live
    // holder stays.
    const fs::path base = RuntimeFolder::baseFolder();
    const auto live = RuntimeFolder::claim();
    const std::string stale = "127.77.250.9";
    for (const std::string& address : {stale, live->address()}) {
        fs::create_directories(base / address);
        std::ofstream(base / address / "control.sock") << "stale";
    }
    const auto claimed = RuntimeFolder::claim();
    EXPECT_FALSE(fs::exists(base / stale));
    EXPECT_TRUE(fs::exists(base / live->address() / "control.sock"));
    EXPECT_TRUE(fs::is_empty(claimed->path()));
    EXPECT_EQ(fs::status(claimed->path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RuntimeFolderTest, RefusesABaseFolderOthersCanEnter) {
    fs::create_directories(runtime() / "pelkovm");
    ::chmod((runtime() / "pelkovm").c_str(), 0755);
    try {
        RuntimeFolder::claim();
        ADD_FAILURE() << "An open base folder was used.";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.message(), "The runtime folder '" + (runtime() / "pelkovm").string() +
                                       "' is not a private folder of this user; remove it and try again.");
    }
}

}  // namespace
}  // namespace pelko::platform
