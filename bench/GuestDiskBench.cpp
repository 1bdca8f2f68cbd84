// Measures the simulated guest's disk with a real pelkovm-guest on a 64 GiB sparse "disk.img", for
// guests holding each given amount of files (0, 256 and 1024 MiB by default): the time from a
// guest's write to its commit (a small file, and the whole data copied in by the guest beside
// `cp` plus `sync` of the same data onto the same disk, the physical anchor), the start to the
// first answered exec (beside the empty guest's), the quit road (save the state, stop, exit),
// and the guest's resident memory when idle; then a 200 MiB clipboard through a saved state (the
// save, and the restore to the first exec, beside the same bytes written to a file and flushed).
// Every byte is checked: the committed index's digests, the working copy after a restart, and the
// restored clipboard, against what went in. Lines "= key value"
// are the figures bench/run-all collects. Exits with 1 when a byte differs or a step fails.
// Usage: GuestDiskBench [MiB...] (the folder is made in $TMPDIR, which must be disk-backed)
#include "bench/HelperBenchSupport.h"
#include "bench/SimulatedGuest.h"
#include "platform/virt/GuestControl.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/virt/RuntimeFolder.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelko;
using namespace pelko::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = 64ull << 20;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void figure(const std::string& key, double value) {
    std::printf("= %s %.1f\n", key.c_str(), value);
    std::fflush(stdout);
}

platform::GuestDiskDigest digestOfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
        EVP_DigestUpdate(context, buffer.data(), std::size_t(in.gcount()));
    platform::GuestDiskDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    return digest;
}

// Source files of 64 MiB of seeded pseudo-random bytes; their digests by name.
std::map<std::string, platform::GuestDiskDigest> makeSource(const fs::path& folder, std::uint64_t mib) {
    fs::create_directories(folder);
    std::map<std::string, platform::GuestDiskDigest> digests;
    std::mt19937_64 random(mib);
    std::vector<std::uint64_t> block(kFileBytes / 8);
    for (std::uint64_t i = 0; i < mib * (1ull << 20) / kFileBytes; ++i) {
        for (auto& word : block)
            word = random();
        const std::string name = "file-" + std::to_string(i) + ".bin";
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), std::streamsize(kFileBytes));
        digests[name] = platform::GuestDiskDigest{};
    }
    for (auto& [name, digest] : digests)
        digest = digestOfFile(folder / name);
    return digests;
}

// The guest program as a machine runs it, with its disk.
class Guest {
public:
    explicit Guest(const fs::path& disk, const std::optional<fs::path>& restore = std::nullopt)
        : m_folder(platform::RuntimeFolder::claim()),
          m_pid(
              spawnSimulatedGuest(*m_folder, platform::GuestDiskStore::workingFolder(disk), disk, restore)) {}
    ~Guest() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return m_pid; }
    fs::path runtime() const { return m_folder->path(); }

    // One request to the guest agent (`headers`: whole lines); its whole reply, "" when none came.
    std::string http(const std::string& method, const std::string& path, const std::string& headers,
                     const std::string& body) const {
        const int fd = connectToSocket(m_folder->path() / "vsock-5000.sock");
        if (fd < 0)
            return {};
        const std::string head = method + " " + path + " HTTP/1.1\r\nHost: guest\r\n" + headers +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        std::string reply;
        if (!writeAll(fd, head.data(), head.size()) || !writeAll(fd, body.data(), body.size()) ||
            platform::DescriptorIO::readToEnd(fd, reply) != 0)
            reply.clear();
        ::close(fd);
        return reply.rfind("HTTP/1.1 ", 0) == 0 ? reply : std::string();
    }

    // Runs a shell command in the guest; its HTTP status (0 when no answer came).
    int exec(const std::string& command) const {
        const std::string reply = http("POST", "/api/v1/exec", "Content-Type: application/json\r\n",
                                       nlohmann::json{{"command", command}, {"timeout", 600}}.dump());
        if (reply.empty())
            return 0;
        const auto json = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
        return json.is_object() && json.value("exitCode", -1) == 0 ? std::atoi(reply.c_str() + 9) : 500;
    }

    // Until an exec is answered: the start's time in ms.
    double waitForFirstExec(Clock::time_point started) const {
        while (exec("true") != 200) {
            if (msSince(started) > 120000)
                throw std::runtime_error("the guest did not answer an exec within 120 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return msSince(started);
    }

    nlohmann::json control(const nlohmann::json& request) const {
        return platform::sendGuestControlRequest(m_folder->path() / "control.sock", request,
                                                 std::chrono::seconds(120))
            .answer;
    }

    bool waitForExit() {
        int status = 0;
        const bool ended = ::waitpid(m_pid, &status, 0) == m_pid;
        m_pid = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    std::unique_ptr<platform::RuntimeFolder> m_folder;
    pid_t m_pid = -1;
};

std::string userName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_name && *entry->pw_name ? entry->pw_name : "user";
}

// Whether the disk's current index holds every file under `folder` with its digest.
bool committed(const fs::path& disk, const std::string& folder,
               const std::map<std::string, platform::GuestDiskDigest>& files) {
    const auto index = platform::GuestDiskStore(disk).currentIndex();
    for (const auto& [name, digest] : files) {
        const auto found = index.find(folder + "/" + name);
        if (found == index.end() || found->second.digest != digest)
            return false;
    }
    return true;
}

double waitForCommit(const fs::path& disk, const std::string& folder,
                     const std::map<std::string, platform::GuestDiskDigest>& files, Clock::time_point since) {
    while (!committed(disk, folder, files)) {
        if (msSince(since) > 600000)
            throw std::runtime_error("the write did not reach the disk within 600 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return msSince(since);
}

// A sparse 64 GiB disk image in a bundle folder of its own under `folder`.
fs::path makeDisk(const fs::path& folder, const char* bundleName) {
    const fs::path bundle = folder / bundleName;
    fs::create_directories(bundle);
    const fs::path disk = bundle / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 64ull << 30);
    return disk;
}

// One size: the figures, "guestDisk.<MiB>.…".
bool measure(const fs::path& base, std::uint64_t mib, double emptyStart) {
    const std::string key = "guestDisk." + std::to_string(mib) + ".";
    const fs::path folder = base / std::to_string(mib);
    const fs::path disk = makeDisk(folder, "Bench.PelkoVM");
    const fs::path source = folder / "source";
    const auto files = makeSource(source, mib);
    const std::string home = "Users/" + userName();

    // The anchor: the same bytes copied onto the same disk and flushed.
    const auto copied = Clock::now();
    const std::string copy = "cp -r '" + source.string() + "' '" + (folder / "anchor").string() +
                             "' && sync '" + (folder / "anchor").string() + "'" + (files.empty() ? "" : "/*");
    if (std::system(copy.c_str()) != 0)
        return false;
    const double anchor = msSince(copied);
    fs::remove_all(folder / "anchor");

    bool ok = true;
    {
        const auto started = Clock::now();
        Guest guest(disk);
        guest.waitForFirstExec(started);
        // The whole data, written in the guest, to its commit.
        const auto writing = Clock::now();
        if (guest.exec("mkdir -p ~/data && cp -r '" + source.string() + "'/. ~/data/") != 200)
            return false;
        const double written = msSince(writing);
        const double whole = waitForCommit(disk, home + "/data", files, writing);
        // One small write, beside everything the guest holds.
        const auto small = Clock::now();
        if (guest.exec("echo small > ~/small.txt") != 200)
            return false;
        const double smallCommit =
            waitForCommit(disk, home, {{"small.txt", platform::guestDiskSHA256("small\n", 6)}}, small);
        std::printf(
            "%4llu MiB: guest cp %.0f ms, on the disk %.0f ms after the write began (cp + sync: %.0f ms); "
            "a small write on the disk after %.0f ms\n",
            (unsigned long long)mib, written, whole, anchor, smallCommit);
        figure(key + "writeToCommit.ms", whole);
        figure(key + "cpSync.ms", anchor);
        figure(key + "smallWriteToCommit.ms", smallCommit);
        // The quit road: save the state, stop, exit.
        const auto quitting = Clock::now();
        const auto saved = guest.control({{"op", "saveState"}, {"path", (folder / "state.save").string()}});
        const double save = msSince(quitting);
        guest.control({{"op", "requestStop"}});
        ok = guest.waitForExit() && saved.value("ok", false);
        const double quit = msSince(quitting);
        std::printf("%4llu MiB: save %.0f ms, save + stop + exit %.0f ms\n", (unsigned long long)mib, save,
                    quit);
        figure(key + "save.ms", save);
        figure(key + "quit.ms", quit);
    }
    {
        const auto started = Clock::now();
        Guest guest(disk);
        const double start = guest.waitForFirstExec(started);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double memory = double(statusField(guest.pid(), "VmRSS")) / 1024;
        std::printf("%4llu MiB: start to first exec %.0f ms (empty guest %.0f ms); idle guest %.1f MiB\n",
                    (unsigned long long)mib, start, emptyStart, memory);
        figure(key + "start.ms", start);
        figure(key + "startOverEmpty.ms", start - emptyStart);
        figure(key + "idleMemory.MiB", memory);
        // Every byte, in the working copy the restarted guest works on.
        const fs::path data = platform::GuestDiskStore::workingFolder(disk) / home / "data";
        for (const auto& [name, digest] : files) {
            if (digestOfFile(data / name) != digest) {
                std::printf("%s differs after the restart\n", name.c_str());
                ok = false;
            }
        }
        guest.control({{"op", "requestStop"}});
        ok = guest.waitForExit() && ok;
    }
    fs::remove_all(folder);
    return ok;
}

// A 200 MiB clipboard of random bytes through a saved state: "clipboardSave.…".
bool measureClipboardSave(const fs::path& base) {
    constexpr std::size_t kBytes = 200u << 20;
    const fs::path folder = base / "clipboard";
    const fs::path disk = makeDisk(folder, "Clipboard.PelkoVM");
    std::string bytes(kBytes, '\0');
    std::mt19937_64 random(kBytes);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }

    // The anchor: the same bytes written to a file on the same disk and flushed.
    const auto anchorStarted = Clock::now();
    {
        const int fd =
            ::open((folder / "anchor.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || platform::DescriptorIO::writeAll(fd, bytes, 1 << 20) != 0 || ::fsync(fd) != 0)
            throw std::runtime_error("the anchor's file cannot be written");
        ::close(fd);
    }
    const double anchor = msSince(anchorStarted);
    fs::remove(folder / "anchor.bin");

    const fs::path save = folder / "state.save";
    double saving = 0;
    {
        Guest guest(disk);
        guest.waitForFirstExec(Clock::now());
        if (guest.http("POST", "/api/v1/clipboard", "X-Clipboard-Type: public.data\r\n", bytes)
                .rfind("HTTP/1.1 200", 0) != 0)
            throw std::runtime_error("the guest did not take the clipboard");
        const auto started = Clock::now();
        const auto saved = guest.control({{"op", "saveState"}, {"path", save.string()}});
        saving = msSince(started);
        guest.control({{"op", "requestStop"}});
        if (!guest.waitForExit() || !saved.value("ok", false))
            throw std::runtime_error("the guest with a large clipboard did not save and stop");
    }
    const auto started = Clock::now();
    Guest guest(disk, save);
    const double restoring = guest.waitForFirstExec(started);
    const std::string reply = guest.http("GET", "/api/v1/clipboard", "", "");
    const auto bodyAt = reply.find("\r\n\r\n");
    const bool same = bodyAt != std::string::npos && reply.compare(bodyAt + 4, std::string::npos, bytes) == 0;
    guest.control({{"op", "requestStop"}});
    const bool stopped = guest.waitForExit();
    std::printf(
        "200 MiB clipboard: saved in %.0f ms, restored to the first exec in %.0f ms (written + "
        "flushed: %.0f ms)%s\n",
        saving, restoring, anchor, same ? "" : "; the restored clipboard differs");
    figure("clipboardSave.200.save.ms", saving);
    figure("clipboardSave.200.restore.ms", restoring);
    figure("clipboardSave.200.writeSync.ms", anchor);
    fs::remove_all(folder);
    return same && stopped;
}

// The start of a guest that holds nothing, to the first exec.
double emptyStart(const fs::path& base) {
    const fs::path disk = makeDisk(base / "empty", "Empty.PelkoVM");
    std::vector<double> starts;
    for (int round = 0; round < 3; ++round) {
        const auto started = Clock::now();
        Guest guest(disk);
        starts.push_back(guest.waitForFirstExec(started));
        guest.control({{"op", "requestStop"}});
        guest.waitForExit();
    }
    fs::remove_all(base / "empty");
    std::sort(starts.begin(), starts.end());
    return starts[1];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::stoull(argv[i]));
    if (sizes.empty())
        sizes = {0, 256, 1024};
    fs::path base;
    try {
        base = prepareGuestBench("pelkovm-guestdisk");
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    struct statfs volume {};
    if (::statfs(base.c_str(), &volume) == 0 && volume.f_type == 0x01021994)
        std::printf("warning: %s is in memory (tmpfs); the figures are not a disk's\n", base.c_str());
    bool ok = true;
    try {
        const double empty = emptyStart(base);
        std::printf("empty guest: start to first exec %.0f ms (median of 3)\n", empty);
        for (const std::uint64_t mib : sizes)
            ok = measure(base, mib, empty) && ok;
        ok = measureClipboardSave(base) && ok;
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        ok = false;
    }
    fs::remove_all(base);
    std::printf(ok ? "every byte checked\n" : "FAILED\n");
    return ok ? 0 : 1;
}
