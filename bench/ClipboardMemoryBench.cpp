// Measures what a large clipboard costs the simulated guest in memory: a guest resumed from a save
// file of a few KiB on the disk whose clipboard is a hole of the given size (256 MiB by default),
// its resident memory once it answers, and its peak after one "GET /api/v1/clipboard" has been
// read to the end; beside the clipboard's own size, the least a guest that holds it can take.
// Every byte of the reply is checked (a hole reads as zeros). Then, on a fresh guest, the peak of
// one "POST /api/v1/clipboard" of that size, and of two sent at once (taken one after the other),
// beside the 300 MB a guest holding one such body may take; the clipboard after them is read back
// and checked byte by byte. Last, on a guest resumed with that clipboard again, the peak while a
// slow reader (20 MB/s) takes it and two new clipboards of that size arrive meanwhile, beside one
// clipboard and 64 MB; the slow reader's bytes are checked against the old clipboard, and a later
// reader's against one of the new. Lines "= key value" are the figures bench/run-all collects.
// Exits with 1 when a byte differs or a step fails.
// Usage: ClipboardMemoryBench [MiB]
#include "bench/HelperBenchSupport.h"
#include "bench/SimulatedGuest.h"
#include "platform/virt/GuestControl.h"
#include "platform/virt/GuestSocketDevice.h"
#include "platform/virt/RuntimeFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

using namespace pelko;
using namespace pelko::bench;
namespace fs = std::filesystem;

namespace {

double megabytes(long kilobytes) {
    return double(kilobytes) * 1024 / 1e6;
}

// The guest program on a root folder of its own, killed at the end.
class Guest {
public:
    Guest(const fs::path& root, const std::optional<fs::path>& restore = std::nullopt)
        : m_folder(platform::RuntimeFolder::claim()),
          m_pid(spawnSimulatedGuest(*m_folder, root, std::nullopt, restore)) {
        const auto started = std::chrono::steady_clock::now();
        while (!answers()) {
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60))
                throw std::runtime_error("the guest did not answer within 60 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Guest() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }

    pid_t pid() const { return m_pid; }

    // Whether the agent answers "/health".
    bool answers() const {
        const int fd = connectToSocket(m_folder->path() / "vsock-5000.sock");
        const std::string request = "GET /health HTTP/1.1\r\n\r\n";
        std::string reply;
        const bool sent = fd >= 0 && writeAll(fd, request.data(), request.size()) &&
                          platform::DescriptorIO::readToEnd(fd, reply) == 0;
        if (fd >= 0)
            ::close(fd);
        return sent && reply.rfind("HTTP/1.1 200", 0) == 0;
    }

    // One request; its reply's status line and head, and the body handed to `sink` as it comes.
    std::string request(const std::string& head, const std::string& body,
                        const std::function<void(const char*, std::size_t)>& sink) const {
        const int fd = connectToSocket(m_folder->path() / "vsock-5000.sock");
        if (fd < 0)
            throw std::runtime_error("the guest's agent cannot be reached");
        const std::string request =
            head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!writeAll(fd, request.data(), request.size()))
            throw std::runtime_error("the request cannot be sent");
        std::string replyHead;
        std::vector<char> buffer(1 << 16);
        bool inBody = false;
        for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
            if (inBody) {
                sink(buffer.data(), std::size_t(got));
                continue;
            }
            replyHead.append(buffer.data(), std::size_t(got));
            if (const auto end = replyHead.find("\r\n\r\n"); end != std::string::npos) {
                inBody = true;
                sink(replyHead.data() + end + 4, replyHead.size() - end - 4);
                replyHead.resize(end);
            }
        }
        ::close(fd);
        return replyHead;
    }

    nlohmann::json control(const nlohmann::json& request) const {
        return platform::sendGuestControlRequest(m_folder->path() / "control.sock", request,
                                                 std::chrono::seconds(60))
            .answer;
    }

private:
    std::unique_ptr<platform::RuntimeFolder> m_folder;
    pid_t m_pid = -1;
};

// A save file whose clipboard is `bytes` long and all hole: one saved with a clipboard of one byte,
// its stated size and its length changed, as someone hands over.
void makeSparseSave(const fs::path& root, const fs::path& save, std::uint64_t bytes) {
    {
        Guest guest(root);
        guest.request("POST /api/v1/clipboard HTTP/1.1\r\nX-Clipboard-Type: public.data\r\n", "x",
                      [](const char*, std::size_t) {});
        if (!guest.control({{"op", "saveState"}, {"path", save.string()}}).value("ok", false))
            throw std::runtime_error("the guest did not save its state");
    }
    std::ifstream in(save, std::ios::binary);
    std::string header;
    std::string stateLine;
    std::getline(in, header);
    std::getline(in, stateLine);
    auto state = nlohmann::json::parse(stateLine);
    if (state.at("blobs") != nlohmann::json::array({1}))
        throw std::runtime_error("the save file does not hold the clipboard alone beside its state");
    state["blobs"] = nlohmann::json::array({bytes});
    in.close();
    std::ofstream(save, std::ios::binary | std::ios::trunc) << header << "\n" << state.dump() << "\n";
    fs::resize_file(save, fs::file_size(save) + bytes);
}

// Sets the clipboard to `body` under `type`; whether the guest took it.
bool post(const Guest& guest, const std::string& type, const std::string& body) {
    const std::string head =
        guest.request("POST /api/v1/clipboard HTTP/1.1\r\nX-Clipboard-Type: " + type + "\r\n", body,
                      [](const char*, std::size_t) {});
    return head.rfind("HTTP/1.1 200", 0) == 0;
}

// Whether the guest's clipboard is `bytes` of the one letter `fill` under `type`.
bool holds(const Guest& guest, const std::string& type, char fill, std::uint64_t bytes) {
    std::uint64_t received = 0;
    bool same = true;
    const std::string head =
        guest.request("GET /api/v1/clipboard HTTP/1.1\r\n", "", [&](const char* data, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i)
                same = same && data[i] == fill;
            received += size;
        });
    return same && received == bytes && head.rfind("HTTP/1.1 200", 0) == 0 &&
           (head + "\r\n").find("X-Clipboard-Type: " + type + "\r\n") != std::string::npos;
}

// One clipboard set on a fresh guest, then two at once; false when a reply or a byte differs.
bool measurePosts(const fs::path& root, std::uint64_t mib) {
    const std::uint64_t bytes = mib << 20;
    const std::string first(bytes, 'a');
    const std::string second(bytes, 'b');
    constexpr double anchor = 300;
    bool ok = true;
    {
        Guest guest(root);
        const long idle = statusField(guest.pid(), "VmRSS");
        ok = post(guest, "public.first", first) && holds(guest, "public.first", 'a', bytes);
        const long peak = statusField(guest.pid(), "VmHWM");
        std::printf(
            "one POST of %llu MiB: the guest's peak is %.0f MB, from %.0f MB idle (anchor: %.0f MB)%s\n",
            static_cast<unsigned long long>(mib), megabytes(peak), megabytes(idle), anchor,
            ok ? "" : "; the clipboard differs from the body");
        figure("clipboardMemory." + std::to_string(mib) + ".onePostPeak.MB", megabytes(peak));
    }
    {
        Guest guest(root);
        bool firstTaken = false;
        bool secondTaken = false;
        std::thread one([&] { firstTaken = post(guest, "public.first", first); });
        std::thread two([&] { secondTaken = post(guest, "public.second", second); });
        one.join();
        two.join();
        const long peak = statusField(guest.pid(), "VmHWM");
        const bool whole =
            holds(guest, "public.first", 'a', bytes) || holds(guest, "public.second", 'b', bytes);
        const long after = statusField(guest.pid(), "VmRSS");
        std::printf(
            "two POSTs of %llu MiB at once: both %s, the guest's peak is %.0f MB, %.0f MB after "
            "(anchor: %.0f MB a body; the other waits on the disk while one is held)%s\n",
            static_cast<unsigned long long>(mib), firstTaken && secondTaken ? "taken" : "NOT taken",
            megabytes(peak), megabytes(after), anchor, whole ? "" : "; the clipboard is neither body whole");
        figure("clipboardMemory." + std::to_string(mib) + ".twoPostsPeak.MB", megabytes(peak));
        ok = ok && firstTaken && secondTaken && whole;
    }
    return ok;
}

// On a guest resumed from `save` (its clipboard `mib` MiB of zeros): a GET read at 20 MB/s while
// two POSTs of that size arrive; false when a reply or a byte differs.
bool measureSlowGet(const fs::path& root, const fs::path& save, std::uint64_t mib) {
    const std::uint64_t bytes = mib << 20;
    constexpr double readerBytesPerSecond = 20e6;
    const std::string second(bytes, 'b');
    const std::string third(bytes, 'c');
    Guest guest(root, save);
    std::atomic<std::uint64_t> received = 0;
    bool zeros = true;
    std::string head;
    std::thread slow([&] {
        const auto started = std::chrono::steady_clock::now();
        head =
            guest.request("GET /api/v1/clipboard HTTP/1.1\r\n", "", [&](const char* data, std::size_t size) {
                for (std::size_t i = 0; i < size; ++i)
                    zeros = zeros && data[i] == 0;
                received += size;
                std::this_thread::sleep_until(
                    started + std::chrono::duration<double>(double(received) / readerBytesPerSecond));
            });
    });
    while (received == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool secondTaken = false;
    bool thirdTaken = false;
    std::thread one([&] { secondTaken = post(guest, "public.second", second); });
    std::thread two([&] { thirdTaken = post(guest, "public.third", third); });
    one.join();
    two.join();
    const std::uint64_t readWhilePosting = received;
    slow.join();
    const long peak = statusField(guest.pid(), "VmHWM");
    const bool old = head.rfind("HTTP/1.1 200", 0) == 0 && received == bytes && zeros;
    const bool newer = holds(guest, "public.second", 'b', bytes) || holds(guest, "public.third", 'c', bytes);
    const double anchor = double(bytes) / 1e6 + 64;
    std::printf(
        "a GET of %llu MiB read at 20 MB/s, two POSTs of that size arriving meanwhile (both %s, %.0f%% "
        "of the GET read by then): the guest's peak is %.0f MB (anchor: one clipboard + 64 MB = %.0f "
        "MB)%s%s\n",
        static_cast<unsigned long long>(mib), secondTaken && thirdTaken ? "taken" : "NOT taken",
        100.0 * double(readWhilePosting) / double(bytes), megabytes(peak), anchor,
        old ? "" : "; the slow reader's bytes differ from the old clipboard",
        newer ? "" : "; the clipboard after is neither new body whole");
    figure("clipboardMemory." + std::to_string(mib) + ".slowGetPostsPeak.MB", megabytes(peak));
    return secondTaken && thirdTaken && old && newer;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
    const std::uint64_t bytes = mib << 20;
    fs::path base;
    try {
        base = prepareGuestBench("pelkovm-clipmem");
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    bool ok = true;
    try {
        const fs::path save = base / "state.save";
        makeSparseSave(base / "root", save, bytes);
        struct stat status {};
        ::stat(save.c_str(), &status);
        Guest guest(base / "root", save);
        const long resumed = statusField(guest.pid(), "VmRSS");
        std::uint64_t received = 0;
        bool zeros = true;
        const std::string head =
            guest.request("GET /api/v1/clipboard HTTP/1.1\r\n", "", [&](const char* data, std::size_t size) {
                for (std::size_t i = 0; i < size; ++i)
                    zeros = zeros && data[i] == 0;
                received += size;
            });
        const long peak = statusField(guest.pid(), "VmHWM");
        const bool same = head.rfind("HTTP/1.1 200", 0) == 0 && received == bytes && zeros;
        std::printf(
            "%llu MiB clipboard from a save file of %lld KiB on the disk: the resumed guest holds %.0f MB, "
            "its peak after one GET is %.0f MB (the clipboard alone: %.0f MB)%s\n",
            static_cast<unsigned long long>(mib), static_cast<long long>(status.st_blocks / 2),
            megabytes(resumed), megabytes(peak), double(bytes) / 1e6,
            same ? "" : "; the reply differs from the clipboard");
        figure("clipboardMemory." + std::to_string(mib) + ".resumed.MB", megabytes(resumed));
        figure("clipboardMemory." + std::to_string(mib) + ".getPeak.MB", megabytes(peak));
        figure("clipboardMemory." + std::to_string(mib) + ".clipboard.MB", double(bytes) / 1e6);
        ok = same && measurePosts(base / "root", mib) && measureSlowGet(base / "root", save, mib);
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        ok = false;
    }
    fs::remove_all(base);
    std::printf(ok ? "every byte checked\n" : "FAILED\n");
    return ok ? 0 : 1;
}
