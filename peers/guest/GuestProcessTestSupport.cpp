// The guest program under test, started and ended for real.
#include "peers/guest/GuestProcessTestSupport.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestRuntime.h"
#include "peers/guest/SocketIO.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/RunningProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the guest the
// test's environment as it stands at that moment.
extern char** environ;

namespace fs = std::filesystem;

namespace pelko::guest::testing {

using platform::DescriptorIO;
using platform::UniqueFd;

std::string GuestProcess::freshAddress() {
    static std::atomic<int> counter{0};
    const int n = counter++;
    const int pid = static_cast<int>(::getpid());
    return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250 + 1) + "." +
           std::to_string(n % 250 + 2);
}

GuestProcess::GuestProcess() : m_address(freshAddress()) {
    const fs::path base = m_folder.path().toStdString();
    m_runtime = base / "rt";
    m_root = base / "root";
    fs::create_directories(m_runtime);
    ::chmod(m_runtime.c_str(), 0700);
    fs::create_directories(m_root);
}

GuestProcess::~GuestProcess() {
    kill();
}

// Takes the first entry listed under Users, so it is meant for a root with a single home. It
// throws when the guest has not made Users yet, and gives an empty path when Users is empty.
fs::path GuestProcess::home() const {
    for (const auto& entry : fs::directory_iterator(m_root / "Users"))
        return entry.path();
    return {};
}

// Readiness is found by trying to connect every 10 ms. After a timeout the program is still
// running, and the destructor or kill() ends it.
bool GuestProcess::start(std::vector<std::string> extraArguments, int reservation) {
    if (!spawn(std::move(extraArguments), reservation))
        return false;
    // Generous: a sanitized guest on a loaded machine takes many seconds to be ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            SocketIO::connectUnix(GuestRuntime::controlPath(m_runtime));
            return true;
        } catch (const GuestError&) {
        }
        // A zero timeout looks just once, so a guest that refused its arguments is noticed at once
        // instead of after the full minute.
        if (waitForExit(std::chrono::milliseconds(0)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool GuestProcess::spawn(std::vector<std::string> extraArguments, int reservation) {
    // Forgets the end of an earlier run; otherwise waitForExit() would answer with the old status
    // and kill() would leave the new program running.
    m_status.reset();
    // The guest is told 3 whatever number the test holds the descriptor under, because the file
    // action below copies it there.
    if (reservation >= 0) {
        extraArguments.push_back("--reservation");
        extraArguments.push_back("3");
    }
    std::vector<std::string> arguments = {
        PELKOVM_GUEST_PROGRAM, "run",        "--runtime", m_runtime.string(),
        "--address",           m_address,    "--root",    m_root.string(),
        "--fingerprint",       m_fingerprint};
    // Added last, so a test can override the fixture's own values: GuestOptions::parse keeps the
    // later one.
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> raw;
    // The pointers lead into the strings of `arguments`, which must not change or go away before
    // the spawn.
    for (auto& argument : arguments)
        raw.push_back(argument.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reservation >= 0)
        posix_spawn_file_actions_adddup2(&actions, reservation, 3);
    const std::string console = (scratch() / "console").string();
    if (m_consoleCaptured)
        posix_spawn_file_actions_addopen(&actions, 2, console.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    // posix_spawn returns the error number itself and does not report through -1 and errno.
    const int spawned = ::posix_spawn(&m_pid, PELKOVM_GUEST_PROGRAM, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0;
}

// Gives an empty string when no console was captured.
std::string GuestProcess::console() const {
    std::ifstream in(scratch() / "console", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The status is the raw one from waitpid, to be read with WIFEXITED and its kin. A process can be
// reaped only once, so the status is kept and later calls return it again.
std::optional<int> GuestProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (m_status || m_pid <= 0)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Stored before the wait for the keeper, which has a limit of its own: once the guest
            // has ended, even a call with a zero timeout may take longer.
            m_status = status;
            // The guest's keeper ends what the guest left behind, then itself, a moment later.
            const auto keeperDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (programRunsWith(m_runtime) && std::chrono::steady_clock::now() < keeperDeadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return m_status;
        }
        // Checked after waitpid, so that a zero timeout still gets one look.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Does nothing once the program was reaped, since its number may by then belong to another
// process. SIGKILL cannot be caught, so the wait is only for the reaping and the keeper.
void GuestProcess::kill() {
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        waitForExit(std::chrono::seconds(10));
    }
}

UniqueFd GuestProcess::connect(int port) const {
    return SocketIO::connectUnix(GuestRuntime::socketPath(m_runtime, port));
}

// Closes only the sending side after the request, then reads until the guest closes its own. The
// reply is the raw bytes, head included, and is cut short if readAll() runs out of time.
std::string GuestProcess::exchange(const std::string& method, const std::string& target,
                                   const std::optional<std::string>& body,
                                   const kit::HTTPUtilities::Headers& headers) const {
    const UniqueFd connection = connect(GuestRuntime::apiPort);
    DescriptorIO::writeAll(connection.get(), kit::HTTPUtilities::buildRequest(method, target, headers, body));
    ::shutdown(connection.get(), SHUT_WR);
    return readAll(connection.get());
}

kit::HTTPResponseParser::ReplyWithHeaders GuestProcess::request(
    const std::string& method, const std::string& target, const std::optional<std::string>& body,
    const kit::HTTPUtilities::Headers& headers) const {
    return kit::HTTPResponseParser::parseBinaryWithHeaders(exchange(method, target, body, headers));
}

nlohmann::json GuestProcess::json(const std::string& method, const std::string& target,
                                  const std::optional<nlohmann::json>& body) const {
    const auto reply = request(method, target, body ? std::optional(body->dump()) : std::nullopt,
                               body ? kit::HTTPUtilities::Headers{{"Content-Type", "application/json"}}
                                    : kit::HTTPUtilities::Headers{});
    // With exceptions off, a missing body or one that is not JSON becomes a discarded value, so
    // the test can still check the status.
    auto parsed = nlohmann::json::parse(reply.body.value_or(""), nullptr, false);
    return {{"status", reply.statusCode}, {"body", parsed}};
}

// The request is one line and its newline ends it. The reply's first line is JSON; whatever
// follows it goes to `payload`, which is left untouched when the reply has no newline.
nlohmann::json GuestProcess::control(const nlohmann::json& request, std::string* payload) const {
    const UniqueFd connection = SocketIO::connectUnix(GuestRuntime::controlPath(m_runtime));
    DescriptorIO::writeAll(connection.get(), request.dump() + "\n");
    const std::string reply = readAll(connection.get());
    const auto newline = reply.find('\n');
    if (payload && newline != std::string::npos)
        *payload = reply.substr(newline + 1);
    // Without a newline the count is npos, so the whole reply is parsed.
    return nlohmann::json::parse(reply.substr(0, newline), nullptr, false);
}

std::pair<int, std::string> GuestProcess::ctl(const std::vector<std::string>& action) const {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {-1, ""};
    std::vector<std::string> arguments = {PELKOVM_GUEST_PROGRAM, "ctl", m_runtime.string()};
    arguments.insert(arguments.end(), action.begin(), action.end());
    std::vector<char*> raw;
    for (auto& argument : arguments)
        raw.push_back(argument.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own ends close at exec; the copy made at descriptor 1 does not, and is the only
    // one the program keeps.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, PELKOVM_GUEST_PROGRAM, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Read before the wait, because a program that fills the pipe would block and never end. This
    // side's write end must be closed by now, or the end of the stream would never come.
    std::string output = spawned == 0 ? readAll(out[0]) : "";
    ::close(out[0]);
    int status = 0;
    if (spawned == 0)
        ::waitpid(pid, &status, 0);
    // A failed spawn and an end by a signal both give -1, which no exit status can be.
    return {spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::optional<nlohmann::json> readEventUntil(int fd,
                                             const std::function<bool(const nlohmann::json&)>& predicate,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer;
    for (;;) {
        // Handles each complete line gathered so far before waiting for more. Lines that are not
        // JSON are dropped, as are events the predicate turns down.
        for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
            const auto event = nlohmann::json::parse(buffer.substr(0, newline), nullptr, false);
            buffer.erase(0, newline + 1);
            if (!event.is_discarded() && predicate(event))
                return event;
        }
        // Worked out anew each round, so events that do not match cannot stretch the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        // Only up to the end of the next event is taken off the socket: the events behind it stay
        // there for the next call.
        char chunk[4096];
        // Peeking works on sockets only, not on pipes. With two events "{}\n{}\n" waiting, the
        // newline is at 2, so 3 bytes are taken and the second event stays.
        const ssize_t peeked = ::recv(fd, chunk, sizeof(chunk), MSG_PEEK);
        if (peeked <= 0)
            return std::nullopt;
        const auto* newline = static_cast<const char*>(std::memchr(chunk, '\n', std::size_t(peeked)));
        // Without a newline in the chunk, all of it belongs to the current event and is taken; an
        // event above 4096 bytes is put together over several rounds.
        const std::size_t wanted = newline ? std::size_t(newline - chunk) + 1 : std::size_t(peeked);
        const ssize_t count = DescriptorIO::readSome(fd, chunk, wanted);
        if (count <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

// An end of stream, an error and a timeout all return the bytes so far, so a caller cannot tell
// them apart.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return bytes;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return bytes;
        const ssize_t count = DescriptorIO::readSome(fd, chunk, sizeof(chunk));
        if (count <= 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
}

// The runtime folder is private to each fixture, so guests of other tests running at the same time
// are not counted.
bool programRunsWith(const fs::path& runtime) {
    return pelko::testing::aProgramRunsWith({"pelkovm-guest", runtime.string()});
}

// Unlike the replies above, a state line that is not JSON throws here.
SaveFileParts SaveFileParts::read(const fs::path& save) {
    std::ifstream in(save, std::ios::binary);
    SaveFileParts parts;
    std::string stateLine;
    std::getline(in, parts.header);
    std::getline(in, stateLine);
    parts.state = nlohmann::json::parse(stateLine);
    // Stream buffer iterators skip no whitespace, so the bytes after the second newline arrive
    // unchanged.
    parts.blobs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return parts;
}

// dump() without an indent writes a single line and escapes newlines inside strings, which keeps
// the state on the second line. Nothing is added after the blobs.
void SaveFileParts::write(const fs::path& save) const {
    std::ofstream(save, std::ios::binary | std::ios::trunc) << header << "\n"
                                                            << state.dump() << "\n"
                                                            << blobs;
}

GuestOptions guestOptionsIn(const fs::path& scratch, std::uintmax_t diskBytes) {
    const fs::path disk = scratch / "disk.img";
    std::ofstream(disk).close();
    // The file has to exist before it can be resized; growing it leaves a hole that reads as
    // zeros, so a large disk costs next to no space.
    fs::resize_file(disk, diskBytes);
    GuestOptions options;
    options.disk = disk;
    options.runtime = scratch / "rt";
    fs::create_directories(options.runtime);
    ::chmod(options.runtime.c_str(), 0700);
    options.address = GuestProcess::freshAddress();
    // Only named here, not created, unlike the runtime folder.
    options.root = scratch / "root";
    options.fingerprint = "00ff00ff";
    return options;
}

}  // namespace pelko::guest::testing
