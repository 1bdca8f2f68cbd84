#pragma once
// The helper's client of the guest agent. Every API operation is one HTTP/1.1 request over a fresh
// vsock connection to guest port 5000, opened through the machine's first socket device on the
// machine's queue; a client built from a host and port speaks plain HTTP over TCP instead (only the
// clipboard, file, URL, open and health operations have that road). Raw connections to other
// guest ports are handed to their callers, who close them.
//
// Operations are called on the main thread and complete there, exactly once, except sendFile,
// which runs on a background thread and calls its progress handler and completion there. A request
// waits for the guest on an event loop; the upload and the health probe block on the global
// user-initiated queue. Nothing is kept between requests.

#include "kit/protocol/BatchRequest.h"
#include "kit/protocol/HTTPUtilities.h"
#include "kit/protocol/PelkoClientError.h"
#include "kit/protocol/PelkoClientProtocol.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/VirtioSocketDevice.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QNetworkAccessManager;

namespace pelko::platform {
class VirtualMachine;
}

namespace pelko::helper {

class PelkoClient final : public kit::PelkoClientProtocol {
public:
    using SocketDevices = std::vector<std::shared_ptr<platform::VirtioSocketDevice>>;
    // The running machine as the client reaches it: its socket devices, read on its queue.
    using SocketDeviceSource = std::function<SocketDevices()>;
    using Headers = kit::HTTPUtilities::Headers;

    struct GuestScreenshot {
        std::string data;
        std::string contentType;
        bool operator==(const GuestScreenshot&) const = default;
    };

    // The guest port of the agent's HTTP API.
    static constexpr std::uint32_t vsockPort = 5000;

    // The vsock client of a running machine; the helper builds its one client this way, without a
    // token. Either may be absent: operations then fail as "not connected" or "VM queue not available".
    PelkoClient(std::shared_ptr<platform::VirtualMachine> virtualMachine,
                std::shared_ptr<platform::DispatchQueue> vmQueue,
                std::optional<std::string> authToken = std::nullopt);
    // The vsock client of a machine known only by its socket devices (a guest reached without a
    // VirtualMachine object: tests, benchmarks).
    PelkoClient(SocketDeviceSource virtualMachine, std::shared_ptr<platform::DispatchQueue> vmQueue,
                std::optional<std::string> authToken = std::nullopt);
    // The TCP client of an agent at http://host:port; requests time out after 5 s without data and
    // 10 s in all. Build it on the main thread.
    PelkoClient(std::string host, std::int64_t port, std::optional<std::string> authToken = std::nullopt);
    ~PelkoClient() override;

    PelkoClient(const PelkoClient&) = delete;
    PelkoClient& operator=(const PelkoClient&) = delete;

    // How long a vsock request may take, from its start to the guest's last byte, when it sets no
    // longer time-out of its own (a command's, a batch's); then it fails with a time-out.
    static constexpr std::chrono::milliseconds defaultRequestDeadline{std::chrono::seconds(60)};
    // Tests shorten it.
    void setRequestDeadline(std::chrono::milliseconds deadline) { m_requestDeadline = deadline; }

    bool hasVirtualMachine() const { return static_cast<bool>(m_virtualMachine); }
    // A client of the same machine, token and deadline whose requests may start on any thread and
    // complete on the thread their reply arrives on, without waiting for the main thread: a request
    // started on an event loop's thread waits on that loop and completes there. Its connections
    // are opened on the calling thread, not the machine's queue. Nothing for a client
    // of the TCP road or one without a machine: those stay on the main thread.
    std::shared_ptr<PelkoClient> completingOnArrival() const;
    const std::shared_ptr<platform::DispatchQueue>& vmQueue() const { return m_vmQueue; }
    const std::optional<std::string>& authToken() const { return m_authToken; }
    std::optional<std::string> tcpHost() const { return m_tcp ? std::optional(m_tcp->host) : std::nullopt; }
    std::optional<std::int64_t> tcpPort() const { return m_tcp ? std::optional(m_tcp->port) : std::nullopt; }

    // A request of the vsock road whose body and reply the caller carries itself: the connection to
    // port 5000 and the request's head, framed and carrying the token as every request's is, for a
    // body of `bodyLength` bytes (none when absent), and when the exchange must be over.
    struct StreamedRequest {
        platform::VirtioSocketConnection connection;
        std::string head;
        std::chrono::steady_clock::time_point deadline;
    };
    // Only for a client completing on arrival: it connects on the calling thread. Completes once,
    // on any thread; fails as the vsock road's requests do (notConnected, connectionFailed, a
    // header value that would break the head as encodingError).
    void openStreamedRequest(std::string method, std::string path, Headers headers,
                             std::optional<std::size_t> bodyLength, Completion<StreamedRequest> completion);
    // What the guest's replies to the clipboard operations mean, for replies carried by the caller
    // too: the content, or the error the operation fails with (thrown).
    static kit::ClipboardGetResponse clipboardFromReply(std::string_view reply);
    static void clipboardSetFromReply(std::string_view reply);
    // The type a clipboard reply's headers name, plain text when they name none.
    static std::string clipboardType(const std::map<std::string, std::string>& replyHeaders);

    // Opens a raw vsock connection to the guest port and hands it over open; the client keeps no
    // reference to it. Logs each step ("connectRaw: …"). Completes on the main thread.
    void connectRaw(std::uint32_t port, platform::Completion<platform::VirtioSocketConnection> completion);

    // Clipboard, files and URLs.
    void getClipboard(Completion<kit::ClipboardGetResponse> completion) override;
    void setClipboard(std::string data, std::string type, Completion<void> completion) override;
    // Streams the file: exactly the size it had when the upload began is sent (a file that shrank
    // fails the upload). Progress: 0 once the head is written, up to 0.95 while the body goes out,
    // 1 once the guest confirmed. Completes on the background thread that ran the upload.
    void sendFile(std::filesystem::path fileURL, std::optional<std::string> relativePath,
                  std::optional<std::string> batchID, bool isLastInBatch,
                  std::optional<std::int64_t> permissions, ProgressHandler progressHandler,
                  Completion<std::string> completion) override;
    void fetchFile(std::string path, Completion<kit::FetchedFile> completion) override;
    void listFiles(Completion<Texts> completion) override;
    void clearFileQueue(Completion<void> completion) override;
    void fetchPendingURLs(Completion<Texts> completion);
    // Takes an answered address off the guest's list, which the guest keeps in its saved state
    // and repeats to every new event stream.
    void forgetPendingURL(std::string url, Completion<void> completion);
    void openPath(std::string path, Completion<void> completion);
    void checkHealth(std::function<void(bool)> completion) override;

    // Applications and the file system.
    void listApps(Completion<kit::AppListResponse> completion) override;
    void launchApp(std::string bundleId, Completion<void> completion) override;
    void activateApp(std::string bundleId, Completion<void> completion) override;
    void quitApp(std::string bundleId, Completion<void> completion) override;
    void listDirectory(std::string path, Completion<kit::FSListResponse> completion) override;
    void mkdir(std::string path, Completion<void> completion) override;
    void deleteFile(std::string path, Completion<void> completion) override;
    void moveFile(std::string from, std::string to, Completion<void> completion) override;

    // Accessibility, input and commands.
    void getAccessibilityTree(std::int64_t depth, kit::AXTarget target,
                              Completion<kit::AXTreeResponse> completion) override;
    void getAccessibilityTrees(std::int64_t depth, kit::AXTarget target,
                               Completion<std::vector<kit::AXTreeResponse>> completion) override;
    void performAccessibilityAction(std::optional<std::string> label, std::optional<std::string> role,
                                    std::string action, kit::AXTarget target, bool wait,
                                    Completion<void> completion) override;
    void triggerMenuItem(Texts path, kit::AXTarget target, bool wait, Completion<void> completion) override;
    void setAccessibilityValue(std::string value, std::optional<std::string> label,
                               std::optional<std::string> role, kit::AXTarget target,
                               Completion<void> completion) override;
    void getFocusedElement(kit::AXTarget target, Completion<JSONObject> completion) override;
    void sendPointerEvent(std::string action, std::optional<double> x, std::optional<double> y,
                          std::optional<std::string> button, std::optional<std::string> label,
                          std::optional<double> endX, std::optional<double> endY,
                          std::optional<double> deltaX, std::optional<double> deltaY, bool wait,
                          Completion<std::optional<std::string>> completion) override;
    void sendKeyboardInput(std::optional<std::string> text, std::optional<Texts> keys,
                           std::optional<Texts> modifiers, std::optional<std::int64_t> rate, bool wait,
                           Completion<void> completion) override;
    void exec(std::string command, std::optional<Texts> args, std::optional<std::int64_t> timeout,
              Completion<kit::ExecResponse> completion) override;

    // Screen, batches and diagnostics.
    void getElements(Completion<std::string> completion) override;
    void captureGuestScreenshot(std::string format, double scale, Completion<GuestScreenshot> completion);
    void captureGuestAnnotatedScreenshot(double scale, Completion<std::string> completion);
    void executeGuestBatch(kit::BatchRequest batch, Completion<std::string> completion);
    void showWaitIndicator(Completion<void> completion) override;
    void hideWaitIndicator(Completion<void> completion) override;
    void getFrontmostApp(Completion<std::optional<std::string>> completion) override;
    void checkPermissions(bool prompt, Completion<std::string> completion);
    void fetchLogs(Completion<Texts> completion);

    // The request target of an accessibility request: "depth=<n>" when a depth is given, then
    // "target=<encoded query value>" for every target but front, after "?" and joined by "&".
    static std::string a11yPath(std::string_view basePath, std::optional<std::int64_t> depth,
                                const kit::AXTarget& target);
    // A failed reply: guestError with the body's string "error" member, else invalidResponse.
    static kit::PelkoClientError guestError(const std::optional<std::string>& body, std::int64_t statusCode);

private:
    // A reply of the TCP road: the status, the body, the headers under lower-case names.
    struct TCPReply {
        std::int64_t statusCode = 0;
        std::string body;
        std::map<std::string, std::string> headers;
        std::optional<std::string> header(std::string_view name) const;
    };
    using ReplyCompletion = platform::Completion<std::string>;

    // Turns the reply bytes into an operation's result on the main thread.
    template <typename T, typename Map>
    static ReplyCompletion mapped(Completion<T> completion, Map map) {
        return
            [completion = std::move(completion), map = std::move(map)](platform::Result<std::string> reply) {
                completion(platform::captureResult([&] { return map(reply.value()); }));
            };
    }
    template <typename T, typename Map>
    static platform::Completion<TCPReply> mappedTCP(Completion<T> completion, Map map) {
        return [completion = std::move(completion), map = std::move(map)](platform::Result<TCPReply> reply) {
            completion(platform::captureResult([&] { return map(reply.value()); }));
        };
    }
    // A request body: compact JSON with every "/" written as "\/", as the agent's peers write it.
    static std::string jsonBody(const nlohmann::json& object);
    // Opens a vsock connection through the first socket device, on the VM queue. The completion
    // runs once, on any thread.
    static void connectToGuest(const SocketDeviceSource& virtualMachine, platform::DispatchQueue& vmQueue,
                               std::uint32_t port,
                               platform::Completion<platform::VirtioSocketConnection> completion);

    // The agent at http://host:port, reached through the URL session that requests in flight share.
    struct TCPRoad {
        std::string host;
        std::int64_t port = 0;
        std::optional<std::string> authToken;
        std::shared_ptr<QNetworkAccessManager> urlSession;

        // One request on the main thread; the completion runs there. A body goes with its headers.
        void request(std::string method, std::string path, std::optional<std::string> body, Headers headers,
                     platform::Completion<TCPReply> completion) const;
        void checkHealth(std::function<void(bool)> completion) const;
    };

    // Whether the operations with a TCP road take it.
    bool usesTCP() const { return m_tcp.has_value(); }
    // The vsock road: notConnected without a VM, then sendHTTPRequest.
    void vsockRequest(std::string method, std::string path, std::optional<std::string> body,
                      std::optional<std::string> contentType, Headers extraHeaders,
                      ReplyCompletion completion);
    // The vsock road of a JSON body ("application/json"): the body is encoded before anything else,
    // and an encoding failure is the request's.
    void vsockJSONRequest(std::string method, std::string path, const nlohmann::json& object,
                          ReplyCompletion completion);
    // The same with an object that may fail to build (a number JSON cannot carry): that failure,
    // too, is the request's.
    void vsockJSONRequest(std::string method, std::string path, const std::function<nlohmann::json()>& build,
                          ReplyCompletion completion);
    // A request's head with the client's token; fails when a header would break it.
    platform::Result<std::string> requestHead(const std::string& method, const std::string& path,
                                              Headers headers, std::optional<std::size_t> bodyLength) const;
    // Connects to port 5000, writes the request, half-closes, reads until the guest closes.
    void sendHTTPRequest(std::string method, std::string path, std::optional<std::string> body,
                         std::optional<std::string> contentType, Headers extraHeaders,
                         ReplyCompletion completion);

    // The upload's two roads, run on a background thread; the vsock one blocks until it is done.
    static std::string sendFileViaVsock(const SocketDeviceSource& virtualMachine,
                                        const std::shared_ptr<platform::DispatchQueue>& vmQueue,
                                        const std::filesystem::path& fileURL, const std::string& name,
                                        const Headers& uploadHeaders, const ProgressHandler& progress);
    static void sendFileViaTCP(const TCPRoad& road, const std::filesystem::path& fileURL,
                               Headers uploadHeaders, ProgressHandler progress,
                               Completion<std::string> completion);
    void checkHealthViaVsock(std::function<void(bool)> completion);

    // Delivers a vsock-road result: on the main thread, or at once for a client completing on arrival.
    template <typename T>
    void deliver(platform::Completion<T> completion, platform::Result<T> result) const;

    SocketDeviceSource m_virtualMachine;
    bool m_completesOnArrival = false;
    std::chrono::milliseconds m_requestDeadline = defaultRequestDeadline;
    std::shared_ptr<platform::DispatchQueue> m_vmQueue;
    std::optional<std::string> m_authToken;
    std::optional<TCPRoad> m_tcp;
};

}  // namespace pelko::helper
