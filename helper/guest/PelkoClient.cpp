// Construction, the two request roads, raw connections and the health probe. The vsock road builds
// the request first, so a request that cannot be framed never opens a connection; after the
// connect its exchange waits on an event loop and returns to the main thread only to hand over the
// reply.
#include "helper/guest/PelkoClient.h"

#include "helper/guest/GuestConnectionLog.h"
#include "helper/guest/GuestRequestExchange.h"
#include "helper/guest/PercentEncoding.h"
#include "kit/protocol/WireCoding.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/files/DescriptorIO.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/VirtualMachine.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace pelko::helper {

using kit::PelkoClientError;
using platform::DispatchQueue;
using platform::QualityOfService;
using platform::Result;
using platform::VirtioSocketConnection;

namespace {

// The idle limit restarts with each transfer, so a guest sending one byte every 4 s would never
// trip it; the total limit ends such a request after 10 s.
constexpr int requestIdleTimeoutMs = 5000;
constexpr int requestTotalTimeoutMs = 10000;
// Serves the TCP probe as both its idle limit and its total limit.
constexpr int healthTimeoutMs = 2000;

// Posts the completion to the main queue, so it runs there whatever thread the result came from,
// and not inside the caller's own call. The result is moved out when it runs, so the posted block
// is good for one run.
template <typename T>
void deliverOnMain(platform::Completion<T> completion, Result<T> result) {
    // Held through a shared pointer so that the block stays copyable even when T can only be
    // moved.
    auto shared = std::make_shared<Result<T>>(std::move(result));
    DispatchQueue::main().async(
        [completion = std::move(completion), shared] { completion(std::move(*shared)); });
}

// The loop that carries the exchanges of requests not started on a loop of their own.
platform::EventLoop& exchangeLoop() {
    // Made on first use and never deleted, so the end of the process does not tear it down under
    // an exchange still running. If making it throws, the static stays unset and the next call
    // tries again.
    static auto* const loop = new platform::EventLoop("PelkoClient");
    return *loop;
}

// How long a request may take: the guest's own limit where the request sets one (a command's
// time-out, a batch's), with room to spare, else a default that no quick operation comes near.
std::chrono::milliseconds deadlineFor(const std::string& path, const std::optional<std::string>& body,
                                      std::chrono::milliseconds defaultDeadline) {
    // Time on top of the guest's own limit, so that the guest's own time-out reply can arrive
    // before the host gives up.
    constexpr std::chrono::seconds margin{30};
    // A command runs for 30 s when the request names no time-out.
    constexpr std::int64_t defaultCommandSeconds = 30;
    // The paths are compared whole: one with a query string behind it gets the default deadline.
    if (!body || (path != "/api/v1/exec" && path != "/api/v1/batch"))
        return defaultDeadline;
    // Parsing without exceptions turns a malformed body into a value that is no object. An exec
    // then counts with 30 s and a batch with 0 s; the request itself still goes out.
    const auto object = nlohmann::json::parse(*body, nullptr, false);
    std::int64_t seconds = 0;
    if (path == "/api/v1/exec") {
        const auto timeout = object.is_object() ? object.find("timeout") : object.end();
        seconds = object.is_object() && timeout != object.end() && timeout->is_number_integer()
                      ? timeout->get<std::int64_t>()
                      : defaultCommandSeconds;
    } else if (object.is_object()) {
        // A batch without an integer maxBatchTimeoutMs leaves the seconds at 0, so only the margin
        // competes with the default. Milliseconds are cut to whole seconds: 90500 becomes 90.
        const auto options = object.find("options");
        if (options != object.end() && options->is_object()) {
            const auto limit = options->find("maxBatchTimeoutMs");
            if (limit != options->end() && limit->is_number_integer())
                seconds = limit->get<std::int64_t>() / 1000;
        }
    }
    // Negative limits become 0 and huge ones a day, which also keeps the sum below from
    // overflowing.
    seconds = std::clamp<std::int64_t>(seconds, 0, 24 * 3600);
    // The guest's limit can only lengthen the wait. An exec with a timeout of 600 gets 630 s and a
    // batch of 90500 ms gets 120 s, unless the default is longer still.
    return std::max<std::chrono::milliseconds>(defaultDeadline, std::chrono::seconds(seconds) + margin);
}

// A header holding a line break would split the request.
bool breaksHeadLine(std::string_view text) {
    // The length 3 is given because the set itself holds a NUL; without it the view would end
    // there and a NUL in a header would pass.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The path must already be percent-encoded. Strict parsing does not repair a bad one but yields an
// invalid URL, which both callers test for before they send.
QUrl agentURL(const std::string& host, std::int64_t port, const std::string& path) {
    return QUrl::fromEncoded(QByteArray::fromStdString("http://" + host + ":" + std::to_string(port) + path),
                             QUrl::StrictMode);
}

}  // namespace

// The stored source shares ownership of the machine, so the machine lives at least as long as this
// client and any connect still queued with a copy of the source.
PelkoClient::PelkoClient(std::shared_ptr<platform::VirtualMachine> virtualMachine,
                         std::shared_ptr<DispatchQueue> vmQueue, std::optional<std::string> authToken)
    : m_vmQueue(std::move(vmQueue)), m_authToken(std::move(authToken)) {
    // Without a machine the source stays empty, and an empty source is what the request methods
    // later report as not connected.
    if (virtualMachine)
        m_virtualMachine = [virtualMachine] { return SocketDevices(virtualMachine->socketDevices()); };
}

// The source is called anew for each connect instead of its devices being kept, so it must stay
// callable for as long as the client or a queued connect holds it.
PelkoClient::PelkoClient(SocketDeviceSource virtualMachine, std::shared_ptr<DispatchQueue> vmQueue,
                         std::optional<std::string> authToken)
    : m_virtualMachine(std::move(virtualMachine)),
      m_vmQueue(std::move(vmQueue)),
      m_authToken(std::move(authToken)) {}

// Leaves the device source and the queue empty, so the vsock methods of such a client answer not
// connected. The session is released with deleteLater because its last owner may be a reply's
// finished handler, where deleting it at once would destroy that reply in the middle of its own
// signal.
PelkoClient::PelkoClient(std::string host, std::int64_t port, std::optional<std::string> authToken)
    : m_authToken(authToken),
      m_tcp(TCPRoad{
          std::move(host), port, std::move(authToken),
          std::shared_ptr<QNetworkAccessManager>(
              new QNetworkAccessManager, [](QNetworkAccessManager* session) { session->deleteLater(); })}) {}

PelkoClient::~PelkoClient() = default;

// Makes a second client over the same source, queue and token whose request completions run on the
// thread where the outcome arises. This client is unchanged. The result is null for a TCP client
// or one lacking a source or queue, so callers must test it.
std::shared_ptr<PelkoClient> PelkoClient::completingOnArrival() const {
    if (usesTCP() || !m_virtualMachine || !m_vmQueue)
        return nullptr;
    auto client = std::make_shared<PelkoClient>(m_virtualMachine, m_vmQueue, m_authToken);
    // The constructor does not take the deadline, so it has to be carried over by hand, as would
    // any further setting.
    client->m_requestDeadline = m_requestDeadline;
    client->m_completesOnArrival = true;
    return client;
}

// On a client completing on arrival, an early failure runs the completion inside the request call
// itself. A caller must therefore not hold a lock that its completion also takes.
template <typename T>
void PelkoClient::deliver(platform::Completion<T> completion, Result<T> result) const {
    if (m_completesOnArrival)
        completion(std::move(result));
    else
        deliverOnMain(std::move(completion), std::move(result));
}

// Looks the name up in lower case, the form in which the request stores its keys, so
// "Content-Type" finds "content-type".
std::optional<std::string> PelkoClient::TCPReply::header(std::string_view name) const {
    const auto found = headers.find(
        QByteArray::fromRawData(name.data(), static_cast<int>(name.size())).toLower().toStdString());
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

// Writes each slash as an escaped one: "/tmp/a" goes out as "\/tmp\/a", which any JSON parser
// reads back unchanged.
std::string PelkoClient::jsonBody(const nlohmann::json& object) {
    // "/" appears in compact JSON only inside strings, where "\/" reads back as "/".
    std::string text = kit::WireCoding::dump(object);
    std::string escaped;
    // Room for a text without slashes; each slash adds one character and may make the string grow.
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The completion runs on whatever thread the device or the queue uses, not on the main one, so
// callers do their own hop. The queued block holds copies only and does not need the client to
// outlive it.
void PelkoClient::connectToGuest(const SocketDeviceSource& virtualMachine, DispatchQueue& vmQueue,
                                 std::uint32_t port,
                                 platform::Completion<VirtioSocketConnection> completion) {
    vmQueue.async([virtualMachine, port, completion = std::move(completion)] {
        const SocketDevices devices = virtualMachine();
        // An empty list and a null first entry are treated alike; only the first device is ever
        // used.
        if (devices.empty() || !devices.front()) {
            completion(Result<VirtioSocketConnection>::failure(
                PelkoClientError::connectionFailed("No socket device available")));
            return;
        }
        devices.front()->connect(port, completion);
    });
}

void PelkoClient::vsockRequest(std::string method, std::string path, std::optional<std::string> body,
                               std::optional<std::string> contentType, Headers extraHeaders,
                               ReplyCompletion completion) {
    if (!m_virtualMachine) {
        deliver(std::move(completion), Result<std::string>::failure(PelkoClientError::notConnected()));
        return;
    }
    sendHTTPRequest(std::move(method), std::move(path), std::move(body), std::move(contentType),
                    std::move(extraHeaders), std::move(completion));
}

// Capturing the object by reference is sound because the builder runs before this call returns and
// is not kept.
void PelkoClient::vsockJSONRequest(std::string method, std::string path, const nlohmann::json& object,
                                   ReplyCompletion completion) {
    vsockJSONRequest(
        std::move(method), std::move(path), [&] { return object; }, std::move(completion));
}

// The builder runs once, on the caller's thread. Whatever it or the encoding throws becomes a
// failed reply, so callers have a single place to handle errors.
void PelkoClient::vsockJSONRequest(std::string method, std::string path,
                                   const std::function<nlohmann::json()>& build, ReplyCompletion completion) {
    auto body = platform::captureResult([&] { return jsonBody(build()); });
    if (!body.ok()) {
        deliver(std::move(completion), Result<std::string>::failure(body.error()));
        return;
    }
    vsockRequest(std::move(method), std::move(path), std::move(body).value(), "application/json", {},
                 std::move(completion));
}

// Nothing queued from here refers to the client: source, head, body and flag are copied or moved
// into the closures. The client may thus be destroyed while a request is under way and the
// completion still comes.
void PelkoClient::sendHTTPRequest(std::string method, std::string path, std::optional<std::string> body,
                                  std::optional<std::string> contentType, Headers extraHeaders,
                                  ReplyCompletion completion) {
    if (!m_vmQueue) {
        deliver(std::move(completion),
                Result<std::string>::failure(PelkoClientError::connectionFailed("VM queue not available")));
        return;
    }
    // A Content-Type already among the extra headers wins over the parameter.
    if (contentType)
        extraHeaders.try_emplace("Content-Type", *contentType);
    // The body goes on behind its head as it is: a large one is never copied on its way.
    auto head =
        requestHead(method, path, std::move(extraHeaders), body ? std::optional(body->size()) : std::nullopt);
    if (!head.ok()) {
        deliver(std::move(completion), std::move(head));
        return;
    }
    // The clock starts before the connect, so a slow connect uses up the time of the exchange.
    // This must also stay ahead of the closure below, which moves the body away.
    const auto deadline = std::chrono::steady_clock::now() + deadlineFor(path, body, m_requestDeadline);
    const bool onArrival = m_completesOnArrival;
    // Good for a single call, since it moves head and body out when it runs. Connect failures come
    // through it too, so both outcomes reach the completion by the same way.
    auto exchangeOnLoop = [head = std::move(head).value(), body = std::move(body).value_or(std::string()),
                           completion, deadline,
                           onArrival](Result<VirtioSocketConnection> connected) mutable {
        platform::Completion<std::string> finish = [completion, onArrival](Result<std::string> reply) {
            if (onArrival)
                completion(std::move(reply));
            else
                deliverOnMain(completion, std::move(reply));
        };
        if (!connected.ok())
            return finish(Result<std::string>::failure(connected.error()));
        // A request started on an event loop waits on that loop; the others share the client's.
        platform::EventLoop* const current = onArrival ? platform::EventLoop::current() : nullptr;
        // Creating the shared loop can throw; caught here, that becomes a failed reply instead of
        // an exception in the device's callback.
        auto loop = platform::captureResult([&] { return current ? current : &exchangeLoop(); });
        if (!loop.ok())
            return finish(Result<std::string>::failure(loop.error()));
        GuestRequestExchange::start(*loop.value(), std::move(connected).value(), std::move(head),
                                    std::move(body), deadline, std::move(finish));
    };
    if (!m_completesOnArrival)
        return connectToGuest(m_virtualMachine, *m_vmQueue, vsockPort, std::move(exchangeOnLoop));
    // The machine's socket devices are fixed when it is made: read here, the connect is decided at
    // once by the device and the exchange goes on without a thread of its own.
    const SocketDevices devices = m_virtualMachine();
    // The failure passes through the closure so that it is delivered like any other, here at once
    // and on the caller's thread.
    if (devices.empty() || !devices.front())
        return exchangeOnLoop(Result<VirtioSocketConnection>::failure(
            PelkoClientError::connectionFailed("No socket device available")));
    devices.front()->connect(vsockPort, std::move(exchangeOnLoop));
}

// An Authorization header given by the caller wins over the token. No body length means no body,
// which is distinct from an empty body of length 0. A head that cannot be built comes back as a
// failure, not as an exception.
Result<std::string> PelkoClient::requestHead(const std::string& method, const std::string& path,
                                             Headers headers, std::optional<std::size_t> bodyLength) const {
    if (m_authToken)
        headers.try_emplace("Authorization", "Bearer " + *m_authToken);
    return platform::captureResult(
        [&] { return kit::HTTPUtilities::buildRequestHead(method, path, headers, bodyLength); });
}

// Hands over an open connection together with a head that has not been sent: the receiver writes
// the head, then the body, and watches the deadline itself. Only a client made by
// completingOnArrival can do this; others answer not connected.
void PelkoClient::openStreamedRequest(std::string method, std::string path, Headers headers,
                                      std::optional<std::size_t> bodyLength,
                                      Completion<StreamedRequest> completion) {
    // Refers to the completion in place, so it may be used only until the connect below moves the
    // completion away.
    const auto fail = [&completion](std::exception_ptr error) {
        completion(Result<StreamedRequest>::failure(std::move(error)));
    };
    if (!m_virtualMachine || !m_completesOnArrival)
        return fail(std::make_exception_ptr(PelkoClientError::notConnected()));
    auto head = requestHead(method, path, std::move(headers), bodyLength);
    if (!head.ok())
        return fail(head.error());
    const SocketDevices devices = m_virtualMachine();
    if (devices.empty() || !devices.front())
        return fail(
            std::make_exception_ptr(PelkoClientError::connectionFailed("No socket device available")));
    // Uses the plain request deadline, without the longer limits that exec and batch get, and
    // counts the connect as part of it.
    const auto deadline = std::chrono::steady_clock::now() + m_requestDeadline;
    devices.front()->connect(
        vsockPort, [head = std::move(head).value(), deadline,
                    completion = std::move(completion)](Result<VirtioSocketConnection> connected) mutable {
            if (!connected.ok())
                return completion(Result<StreamedRequest>::failure(connected.error()));
            completion(Result<StreamedRequest>::success(
                StreamedRequest{std::move(connected).value(), std::move(head), deadline}));
        });
}

// Must be called on the thread the session lives on, as Qt's network manager requires; replies
// complete on that thread. Failures found before sending are posted to the main queue instead.
void PelkoClient::TCPRoad::request(std::string method, std::string path, std::optional<std::string> body,
                                   Headers headers, platform::Completion<TCPReply> completion) const {
    if (!urlSession) {
        deliverOnMain(std::move(completion), Result<TCPReply>::failure(PelkoClientError::notConnected()));
        return;
    }
    const QUrl url = agentURL(host, port, path);
    if (!url.isValid()) {
        deliverOnMain(std::move(completion),
                      Result<TCPReply>::failure(PelkoClientError::connectionFailed("Invalid guest address")));
        return;
    }
    // Here the token replaces an Authorization header of the caller, unlike on the vsock road,
    // where the caller's wins.
    if (authToken)
        headers["Authorization"] = "Bearer " + *authToken;
    // Runs after the token is added, so a token with a line break is refused as well.
    for (const auto& [name, value] : headers)
        if (breaksHeadLine(name) || breaksHeadLine(value)) {
            deliverOnMain(std::move(completion),
                          Result<TCPReply>::failure(PelkoClientError::encodingError()));
            return;
        }
    QNetworkRequest request(url);
    request.setTransferTimeout(requestIdleTimeoutMs);
    for (const auto& [name, value] : headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    const QByteArray verb = QByteArray::fromStdString(method);
    QNetworkReply* reply =
        body ? urlSession->sendCustomRequest(request, verb, QByteArray::fromStdString(*body))
             : urlSession->sendCustomRequest(request, verb);
    // The reply is the timer's context, so the timer vanishes with a reply deleted earlier. An
    // abort also emits finished, and its cancel error falls among the errors counted as broken
    // below, so a time-out still completes the request.
    QTimer::singleShot(requestTotalTimeoutMs, reply, [reply] { reply->abort(); });
    // The handler keeps a reference to the session: replies are children of their manager, and
    // without it destroying the client would take an unfinished reply along and the completion
    // would never come.
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [reply, session = urlSession, completion = std::move(completion)] {
            // A reply must not be deleted inside its own signal, so its deletion waits for the
            // event loop.
            reply->deleteLater();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // A reply cut short, timed out or otherwise broken on the way is no answer, whatever
            // its status line said; errors that only restate an HTTP status are the status's.
            const int error = reply->error();
            // Connection and proxy errors lie below ContentAccessDenied and protocol errors in the
            // second range. A 404 sets a content error between the two, so it goes on as an answer
            // with statusCode 404 for the caller to judge.
            const bool brokenOnTheWay =
                (error >= QNetworkReply::ConnectionRefusedError &&
                 error < QNetworkReply::ContentAccessDenied) ||
                (error >= QNetworkReply::ProtocolUnknownError && error <= QNetworkReply::ProtocolFailure);
            if (brokenOnTheWay) {
                completion(Result<TCPReply>::failure(std::runtime_error(reply->errorString().toStdString())));
            } else if (status.isValid()) {
                TCPReply answer;
                answer.statusCode = status.toLongLong();
                answer.body = reply->readAll().toStdString();
                for (const auto& [name, value] : reply->rawHeaderPairs())
                    answer.headers[name.toLower().toStdString()] = value.toStdString();
                // The session passes on a body that ended before its announced length.
                bool lengthKnown = false;
                // A reply without an announced length leaves lengthKnown false and its size is not
                // checked. With 500 bytes announced and 320 received, the request fails.
                const qlonglong announced =
                    reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
                if (lengthKnown && announced != qlonglong(answer.body.size()))
                    completion(
                        Result<TCPReply>::failure(PelkoClientError::connectionFailed("Reply cut short")));
                else
                    completion(Result<TCPReply>::success(std::move(answer)));
            } else if (reply->error() != QNetworkReply::NoError) {
                completion(Result<TCPReply>::failure(std::runtime_error(reply->errorString().toStdString())));
            } else {
                // Finished without an error and without an HTTP status: there is no code to
                // report, hence 0.
                completion(Result<TCPReply>::failure(PelkoClientError::invalidResponse(0)));
            }
        });
}

// Completes on the main queue even for a client that otherwise completes on arrival. A TCP client
// has no device source and gets not connected.
void PelkoClient::connectRaw(std::uint32_t port, platform::Completion<VirtioSocketConnection> completion) {
    if (!m_virtualMachine || !m_vmQueue) {
        qCInfo(guestConnectionLog, "connectRaw: not connected (no VM or queue) for port %u", port);
        deliverOnMain(std::move(completion),
                      Result<VirtioSocketConnection>::failure(PelkoClientError::notConnected()));
        return;
    }
    qCInfo(guestConnectionLog, "connectRaw: dispatching to vmQueue for port %u", port);
    m_vmQueue->async([virtualMachine = m_virtualMachine, port, completion = std::move(completion)] {
        const SocketDevices devices = virtualMachine();
        if (devices.empty() || !devices.front()) {
            qCInfo(guestConnectionLog, "connectRaw: no socket device for port %u", port);
            deliverOnMain(completion, Result<VirtioSocketConnection>::failure(
                                          PelkoClientError::connectionFailed("No socket device available")));
            return;
        }
        qCInfo(guestConnectionLog, "connectRaw: calling socketDevice.connect(toPort: %u)", port);
        devices.front()->connect(port, [port, completion](Result<VirtioSocketConnection> result) {
            // The log reads the descriptor or the error here because the delivery below moves the
            // result away.
            if (result.ok())
                qCInfo(guestConnectionLog, "connectRaw: connected to port %u (fd=%d)", port,
                       result.value().fileDescriptor());
            else
                qCInfo(guestConnectionLog, "connectRaw: failed to connect to port %u: %s", port,
                       platform::terminalSafeText(result.errorMessage()).c_str());
            deliverOnMain(completion, std::move(result));
        });
    });
}

// The answer is only yes or no, so every kind of failure reads as unhealthy. With no road at all
// the answer is still posted, so it does not run before this call returns.
void PelkoClient::checkHealth(std::function<void(bool)> completion) {
    if (usesTCP())
        m_tcp->checkHealth(std::move(completion));
    else if (m_virtualMachine)
        checkHealthViaVsock(std::move(completion));
    else
        DispatchQueue::main().async([completion = std::move(completion)] { completion(false); });
}

void PelkoClient::checkHealthViaVsock(std::function<void(bool)> completion) {
    // Called from the caller's thread, the connect callback or a worker; the hop gives the
    // completion one thread in all cases.
    const auto answer = [completion](bool healthy) {
        DispatchQueue::main().async([completion, healthy] { completion(healthy); });
    };
    if (!m_vmQueue) {
        answer(false);
        return;
    }
    connectToGuest(
        m_virtualMachine, *m_vmQueue, vsockPort, [answer](Result<VirtioSocketConnection> connected) {
            if (!connected.ok()) {
                answer(false);
                return;
            }
            // Shared so that the block can be copied and the descriptor stays open until the probe
            // has finished with it.
            auto connection = std::make_shared<VirtioSocketConnection>(std::move(connected).value());
            // The write and the read can block, so they run on a global queue and do not hold up
            // the thread that reported the connect.
            DispatchQueue::global(QualityOfService::userInitiated).async([connection, answer] {
                // The probe carries no token: it asks only whether something answers.
                const std::string request =
                    kit::HTTPUtilities::buildRequest("GET", "/health", {}, std::nullopt);
                const int fd = connection->fileDescriptor();
                platform::DescriptorIO::writeSome(fd, request.data(), request.size());
                ::shutdown(fd, SHUT_WR);
                // Zero-filled, and read to one byte short of its size, so at most 1023 bytes
                // arrive and the search below always finds a terminator.
                char buffer[1024] = {};
                const ssize_t count = platform::DescriptorIO::readSome(fd, buffer, sizeof buffer - 1);
                connection->close();
                // A count of 0 means the guest closed without answering and a negative one that
                // the read failed; both are unhealthy.
                answer(count >= 1 &&
                       std::string_view(buffer, std::strlen(buffer)).find("200") != std::string_view::npos);
            });
        });
}

// Sends no token either, and ends after 2 s at the latest, when the abort emits finished and so
// brings the answer.
void PelkoClient::TCPRoad::checkHealth(std::function<void(bool)> completion) const {
    const QUrl url = agentURL(host, port, "/health");
    if (!urlSession || !url.isValid()) {
        DispatchQueue::main().async([completion = std::move(completion)] { completion(false); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(healthTimeoutMs);
    QNetworkReply* reply = urlSession->get(request);
    QTimer::singleShot(healthTimeoutMs, reply, [reply] { reply->abort(); });
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [reply, session = urlSession, completion = std::move(completion)] {
            reply->deleteLater();
            // If no status line came, as after a refused connection, the attribute is empty and
            // converts to 0, which is unhealthy.
            completion(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200);
        });
}

// With depth 3 and the front target the result ends in "?depth=3"; another target adds "&target="
// and its encoded value. The front target is left out of the query. The base path must not hold a
// query of its own, since the question mark is added here.
std::string PelkoClient::a11yPath(std::string_view basePath, std::optional<std::int64_t> depth,
                                  const kit::AXTarget& target) {
    std::string query;
    if (depth)
        query += "depth=" + std::to_string(*depth);
    if (target.kind() != kit::AXTarget::Kind::front)
        query += (query.empty() ? "" : "&") + std::string("target=") +
                 PercentEncoding::queryValue(target.queryValue());
    if (query.empty())
        return std::string(basePath);
    return std::string(basePath) + "?" + query;
}

// A body of {"error": "no such file"} yields a guest error with that text. A missing or malformed
// body, one that is no object, or an error that is no string falls back to the bare status code.
PelkoClientError PelkoClient::guestError(const std::optional<std::string>& body, std::int64_t statusCode) {
    if (body) {
        try {
            // Only a PelkoClientError thrown by the parser leads to the fallback; any other
            // exception would leave this function.
            const auto json = kit::WireCoding::parse(*body);
            if (json.is_object()) {
                const auto error = json.find("error");
                if (error != json.end() && error->is_string())
                    return PelkoClientError::guestError(error->get<std::string>());
            }
        } catch (const PelkoClientError&) {
        }
    }
    return PelkoClientError::invalidResponse(statusCode);
}

}  // namespace pelko::helper
