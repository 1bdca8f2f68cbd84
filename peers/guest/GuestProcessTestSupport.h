#pragma once
// Test fixture: the real pelkovm-guest program in a private temporary runtime and root folder,
// reached over its sockets with the protocol library's framing. It kills the program at the end
// and reports whether anything was left behind.

#include "kit/protocol/HTTPResponseParser.h"
#include "kit/protocol/HTTPUtilities.h"
#include "peers/guest/GuestOptions.h"
#include "platform/files/UniqueFd.h"

#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelko::guest::testing {

class GuestProcess {
public:
    // A loopback address of its own for each started guest, so tests may run side by side.
    static std::string freshAddress();

    GuestProcess();
    ~GuestProcess();

    // Starts the program and waits until control.sock accepts; false when it exits first. A
    // reservation (not -1) is handed to it as a machine hands over its address's.
    bool start(std::vector<std::string> extraArguments = {}, int reservation = -1);
    // Starts the program as start() does, without waiting for it; false when it cannot be run.
    bool spawn(std::vector<std::string> extraArguments = {}, int reservation = -1);
    // Waits for the program's end, and its keeper's; its wait status, or nothing when it is still
    // running after the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void kill();
    pid_t pid() const { return m_pid; }

    // From then on, the program's standard error (the console of whoever started the machine) goes
    // to a file of the scratch folder, each start's after the one before; console() reads it.
    void captureConsole() { m_consoleCaptured = true; }
    std::string console() const;

    const std::filesystem::path& runtime() const { return m_runtime; }
    std::filesystem::path home() const;
    const std::string& address() const { return m_address; }
    const std::string& fingerprint() const { return m_fingerprint; }
    std::filesystem::path scratch() const { return std::filesystem::path(m_folder.path().toStdString()); }

    platform::UniqueFd connect(int port) const;
    // One API request on port 5000; the complete reply.
    std::string exchange(const std::string& method, const std::string& target,
                         const std::optional<std::string>& body = std::nullopt,
                         const kit::HTTPUtilities::Headers& headers = {}) const;
    kit::HTTPResponseParser::ReplyWithHeaders request(const std::string& method, const std::string& target,
                                                      const std::optional<std::string>& body = std::nullopt,
                                                      const kit::HTTPUtilities::Headers& headers = {}) const;
    nlohmann::json json(const std::string& method, const std::string& target,
                        const std::optional<nlohmann::json>& body = std::nullopt) const;
    nlohmann::json control(const nlohmann::json& request, std::string* payload = nullptr) const;
    // Runs `pelkovm-guest ctl` as a user would; its exit status and standard output.
    std::pair<int, std::string> ctl(const std::vector<std::string>& action) const;

private:
    QTemporaryDir m_folder;
    std::filesystem::path m_runtime;
    std::filesystem::path m_root;
    std::string m_address;
    std::string m_fingerprint = "00ff00ff";
    pid_t m_pid = -1;
    std::optional<int> m_status;
    bool m_consoleCaptured = false;
};

// Reads newline-delimited JSON events from a socket until one satisfies the predicate or time runs
// out; the events after that one are left for the next call.
std::optional<nlohmann::json> readEventUntil(int fd,
                                             const std::function<bool(const nlohmann::json&)>& predicate,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Reads until end of stream (or the timeout); the bytes read.
std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether any process still runs this program with this runtime folder in its arguments.
bool programRunsWith(const std::filesystem::path& runtime);

// What a guest run in the test's own process is given: a private runtime folder, a fresh address
// and a root in `scratch`, and a sparse disk of `diskBytes` there.
GuestOptions guestOptionsIn(const std::filesystem::path& scratch, std::uintmax_t diskBytes);

// A save file of the current version in its three parts, for tests that change what a guest
// saved: the header line, the state (its second line) and the byte strings after them.
struct SaveFileParts {
    std::string header;
    nlohmann::json state;
    std::string blobs;

    static SaveFileParts read(const std::filesystem::path& save);
    void write(const std::filesystem::path& save) const;
};

}  // namespace pelko::guest::testing
