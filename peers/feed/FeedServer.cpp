/*
 * Serves the files of one folder over HTTP/1.1 and spoils chosen replies as the fault plan says.
 * Each accepted connection gets its own thread, which reads requests one after another until the
 * peer closes, asks to close, or gets a reply after which the stream cannot go on. Two control
 * paths replace the plan and return the log; other requests are numbered and go to answerFile. The
 * plan, the request count and the log are shared by all the threads and guarded by one mutex,
 * which is never held while a reply is sent or a stall is slept through.
 */
#include "peers/feed/FeedServer.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/HTTPRequestReader.h"
#include "platform/files/DescriptorIO.h"
#include "platform/text/TerminalText.h"

#include <QLoggingCategory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace pelko::feed {

using guest::HTTPRequest;
using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

Q_LOGGING_CATEGORY(requestConsole, "pelkovm.feed.stdout")

constexpr std::size_t kControlBodyLimit = 64 * 1024;

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Formats a time in GMT, as HTTP dates are written. The text also serves to match If-Range, which
// is compared character by character.
std::string httpDate(std::time_t when) {
    char text[64];
    std::tm parts{};
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// A name the folder may serve: one plain, non-hidden path component.
bool isServableName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Both ends are inclusive, as in HTTP; no `last` means up to the end of the file.
struct ByteRange {
    std::uint64_t first;
    std::optional<std::uint64_t> last;
};

// "bytes=A-B" or "bytes=A-"; anything else is not a range we serve (the whole file is sent).
std::optional<ByteRange> parseRange(const std::string& header) {
    const std::string prefix = "bytes=";
    if (header.rfind(prefix, 0) != 0)
        return std::nullopt;
    const std::string spec = header.substr(prefix.size());
    const auto dash = spec.find('-');
    // A dash in front is the form for the last bytes, such as "bytes=-500", and a comma means
    // several ranges. Neither is served as a range.
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos)
        return std::nullopt;
    ByteRange range{};
    const char* begin = spec.data();
    // The digits must reach exactly to the dash, so "bytes=1x-5" is not taken for a range from 1.
    if (std::from_chars(begin, begin + dash, range.first).ptr != begin + dash)
        return std::nullopt;
    if (dash + 1 < spec.size()) {
        std::uint64_t last = 0;
        const char* lastBegin = begin + dash + 1;
        if (std::from_chars(lastBegin, begin + spec.size(), last).ptr != begin + spec.size() ||
            last < range.first)
            return std::nullopt;
        range.last = last;
    }
    return range;
}

bool sendText(int fd, int status, const std::string& body, const std::string& extraHeaders = {}) {
    // Content-Length counts the body exactly, so the connection can carry another request
    // afterwards. Each line in `extraHeaders` must bring its own line ending.
    const std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
        extraHeaders + "\r\n";
    return DescriptorIO::writeAll(fd, head + body) == 0;
}

// Sends `count` bytes of the file from `offset`; false when the peer went away.
bool sendFileRange(int socket, int file, std::uint64_t offset, std::uint64_t count) {
    off_t position = off_t(offset);
    while (count > 0) {
        // sendfile moves `position` on by itself and may send less than asked, so the loop goes on
        // with what is left. One call asks for 1 GiB at most.
        const ssize_t sent = ::sendfile(socket, file, &position, std::min<std::uint64_t>(count, 1u << 30));
        if (sent < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before `count` bytes. The promised length can no longer be
        // met, so this too ends the connection.
        if (sent <= 0)
            return false;
        count -= std::uint64_t(sent);
    }
    return true;
}

// The "change" fault: another version of the file, told apart by its content, ETag and date.
void changeFile(const std::filesystem::path& path) {
    // With O_NOFOLLOW a symbolic link fails to open, and its target is left unchanged.
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    unsigned char first = 0;
    // An empty file has no first byte to invert and stays as it is.
    if (!file || ::fstat(file.get(), &info) != 0 || ::pread(file.get(), &first, 1, 0) != 1)
        return;
    first = static_cast<unsigned char>(~first);
    if (::pwrite(file.get(), &first, 1, 0) != 1)
        return;
    // The write has just set the modification time to now, so the time read before it is put back
    // one second later. A whole second is needed because Last-Modified carries no fractions. The
    // size stays the same, so the ETag changes by its time alone.
    timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec += 1;
    ::futimens(file.get(), times);
}

}  // namespace

FeedServer::FeedServer(std::filesystem::path root, const std::string& host, std::uint16_t port,
                       FaultPlan faults)
    : m_root(std::move(root)), m_host(host), m_plan(std::move(faults)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("'" + host + "' is not an IPv4 address.");
    m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets a restarted server bind its port while connections of the former run still linger in
    // the kernel.
    const int yes = 1;
    ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (!m_listener || ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener.get(), 64) != 0)
        throw std::runtime_error("Cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno) + ".");
    // Port 0 lets the system pick a free port, so the real number is read back for baseURL.
    socklen_t length = sizeof address;
    ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

std::string FeedServer::baseURL() const {
    return "http://" + m_host + ":" + std::to_string(m_port) + "/";
}

// Does not return. The connection threads are detached and use this object, so it has to outlive
// them.
void FeedServer::run() {
    for (;;) {
        const int connection = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The thread's own UniqueFd takes the descriptor over, and it is closed when `serve` ends.
        std::thread([this, connection] { serve(UniqueFd(connection)); }).detach();
    }
}

void FeedServer::serve(UniqueFd connection) {
    guest::HTTPRequestReader reader(connection.get());
    try {
        for (;;) {
            HTTPRequest request = reader.readHead();
            // The body is taken off the stream even if the answer has no use for it; otherwise its
            // bytes would be read as the head of the next request.
            if (request.method == "POST" || request.contentLength.value_or(0) > 0)
                reader.readBody(request, kControlBodyLimit);
            if (!answer(connection.get(), request))
                return;
            const auto connectionHeader = request.header("Connection");
            if (connectionHeader && (*connectionHeader == "close" || *connectionHeader == "Close"))
                return;
        }
    } catch (const guest::GuestError&) {
        // The peer hung up or sent something that is not a request: the connection ends.
    }
}

// Returns whether the connection can carry another request. The control paths are handled before
// the numbering, so they neither use up a request number nor appear in the log.
bool FeedServer::answer(int fd, const HTTPRequest& request) {
    const std::string path = request.path();
    if (path == "/_faults" && request.method == "POST") {
        try {
            // Parsed before the lock is taken and before anything is changed: a malformed plan
            // gives a 400 and leaves the old plan, count and log in place.
            FaultPlan plan = FaultPlan::parse(request.body);
            std::lock_guard lock(m_mutex);
            m_plan = std::move(plan);
            // The next file request is number 1 again, so the "@N" of the new plan counts from
            // here.
            m_requestCount = 0;
            m_log.clear();
        } catch (const FaultPlanError& error) {
            return sendText(fd, 400, std::string(error.what()) + "\n");
        }
        return sendText(fd, 204, "");
    }
    if (path == "/_log" && request.method == "GET") {
        std::string body;
        {
            // The text is put together under the lock but sent after it, so a slow reader does not
            // hold up the other connections.
            std::lock_guard lock(m_mutex);
            for (const std::string& line : m_log)
                body += line + "\n";
        }
        return sendText(fd, 200, body);
    }
    std::uint64_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        // Raised and read under one lock, so requests arriving together get different numbers.
        number = ++m_requestCount;
    }
    return answerFile(fd, request, number);
}

bool FeedServer::answerFile(int fd, const HTTPRequest& request, std::uint64_t number) {
    Faults faults;
    {
        std::lock_guard lock(m_mutex);
        // The faults are copied out, so the stall below sleeps without the lock.
        faults = m_plan.faultsFor(number);
    }
    if (faults.stallMilliseconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(*faults.stallMilliseconds));
    // Comes before the method and the file are looked at, so it also hits requests for missing
    // files. Of the other faults only a stall still takes effect with it.
    if (faults.status) {
        const std::string body = "Fault: status " + std::to_string(*faults.status) + " on request " +
                                 std::to_string(number) + ".\n";
        log(number, request, *faults.status, body.size());
        return sendText(fd, *faults.status, body);
    }
    if (request.method != "GET" && request.method != "HEAD") {
        log(number, request, 405, 0);
        return sendText(fd, 405, "Only GET and HEAD are served.\n", "Allow: GET, HEAD\r\n");
    }
    const std::string name = request.path().substr(1);
    // Must come before the file is opened and measured, so that this very reply carries the new
    // date and ETag.
    if (faults.change && isServableName(name))
        changeFile(m_root / name);
    UniqueFd file;
    struct stat info {};
    if (isServableName(name))
        file.reset(::open((m_root / name).c_str(), O_RDONLY | O_CLOEXEC));
    // A directory can be opened for reading too, so the type is checked as well.
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        log(number, request, 404, 0);
        return sendText(fd, 404, "No file " + request.path() + " here.\n");
    }
    const std::uint64_t size = std::uint64_t(info.st_size);
    const std::uint64_t announced = faults.announcedLength.value_or(size);
    // A file of 1000 bytes changed at second 5 and nanosecond 7 gets "1000-5.7", quotes included.
    const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(info.st_mtim.tv_sec) + "." +
                             std::to_string(info.st_mtim.tv_nsec) + "\"";
    const std::string lastModified = httpDate(info.st_mtim.tv_sec);

    std::optional<ByteRange> range;
    if (const auto header = request.header("Range"); header && !faults.full)
        range = parseRange(*header);
    // The peer holds part of another version of the file. Dropping the range sends it the whole
    // file, so pieces of two versions are not joined.
    if (const auto ifRange = request.header("If-Range");
        range && ifRange && *ifRange != etag && *ifRange != lastModified)
        range.reset();

    int status = 200;
    std::uint64_t offset = 0;
    std::uint64_t count = size;
    std::string head = "Accept-Ranges: bytes\r\nETag: " + etag + "\r\nLast-Modified: " + lastModified +
                       "\r\nContent-Type: application/octet-stream\r\n";
    if (range) {
        // Also catches every range on an empty file, which keeps `size - 1` below from wrapping
        // round.
        if (range->first >= size) {
            log(number, request, 416, 0);
            return sendText(fd, 416, "Range outside the file.\n",
                            "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        }
        status = 206;
        offset = range->first;
        // For 1000 bytes and "bytes=900-1999" the last byte is held to 999, and 999 - 900 + 1
        // gives 100 bytes.
        count = std::min(range->last.value_or(size - 1), size - 1) - offset + 1;
        // In a partial reply a false length shows only in the total after the slash.
        // Content-Length stays true, so the connection can go on.
        head += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + count - 1) +
                "/" + std::to_string(announced) + "\r\nContent-Length: " + std::to_string(count) + "\r\n";
    } else {
        head += "Content-Length: " + std::to_string(announced) + "\r\n";
        // With 99 announced for 1000 bytes, 99 are sent. With more announced than there is, the
        // whole file goes out and the peer is left short.
        count = std::min(size, announced);
    }
    head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" + head + "\r\n";
    if (DescriptorIO::writeAll(fd, head) != 0)
        return false;
    if (request.method == "HEAD") {
        log(number, request, status, 0);
        return true;
    }
    // The headers are already out with the full length, so a cut shows up at the peer as a body
    // that ends early.
    const std::uint64_t sending = faults.cutAfter ? std::min(*faults.cutAfter, count) : count;
    // Logged before sending, so the figure is what was meant to go out, even if the peer leaves
    // halfway.
    log(number, request, status, sending);
    if (!sendFileRange(fd, file.get(), offset, sending))
        return false;
    // A cut reply, or one whose announced length was a lie, can only end with the connection.
    return sending == count && (range || announced == size);
}

void FeedServer::log(std::uint64_t number, const HTTPRequest& request, int status, std::uint64_t bodyBytes) {
    std::string line = "#" + std::to_string(number) + " " + request.method + " " + request.target;
    if (const auto range = request.header("Range"))
        line += " Range: " + *range;
    if (const auto ifRange = request.header("If-Range"))
        line += " If-Range: " + *ifRange;
    line += " -> " + std::to_string(status) + " (" + std::to_string(bodyBytes) + " bytes)";
    // One lock covers the console and the stored log, so both show the lines in the same order.
    std::lock_guard lock(m_mutex);
    // Only the console gets the text made fit for a terminal; the stored line keeps what the peer
    // sent. Printing comes first because the line is moved away after it.
    qCInfo(requestConsole).noquote() << QString::fromStdString(platform::terminalSafeText(line));
    m_log.push_back(std::move(line));
}

}  // namespace pelko::feed
