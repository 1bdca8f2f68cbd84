/*
 * Runs the feed program as a child process for tests and talks to it over loopback. The
 * constructor learns the address from the first line the program prints; after that, faults are
 * set and the log is read through small hand-written HTTP requests, each on a connection of its
 * own. The request and range lists are filtered from that log.
 */
#include "app/restore/FeedServerTestSupport.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QFile>
#include <QRegularExpression>

#include <stdexcept>

namespace pelko::app::testing {

using platform::DescriptorIO;
using platform::UniqueFd;

FeedServer::FeedServer(const QStringList& arguments) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(PELKOVM_FEED_PROGRAM, QStringList{m_folder.path()} + arguments);
    // A line counts only once its line break has arrived, so a half-printed address is not parsed.
    // The 60 seconds apply to each wait for output, not to the whole start.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(60'000))
            throw std::runtime_error("pelkovm-feed did not start.");
    }
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    const auto match = QRegularExpression("at (http://127\\.0\\.0\\.1:(\\d+)/)$").match(line);
    if (!match.hasMatch())
        throw std::runtime_error("pelkovm-feed said: " + line.toStdString());
    // The captured address keeps its final slash, so url() can append a file name directly.
    m_base = match.captured(1);
    m_port = match.captured(2).toUShort();
    // Its request log goes to its standard output too; nobody reads it here.
    m_process.setReadChannel(QProcess::StandardOutput);
    // Throws the log away as it arrives, so that it does not pile up in the process's read buffer.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                     [this] { m_process.readAllStandardOutput(); });
}

FeedServer::~FeedServer() {
    // The server is gone before the members are destroyed, and with them the folder it serves.
    m_process.kill();
    m_process.waitForFinished(10'000);
}

void FeedServer::writeFile(const QString& name, const QByteArray& content) const {
    QFile file(m_folder.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("Cannot write " + name.toStdString());
}

std::string FeedServer::control(const std::string& request) const {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        DescriptorIO::writeAll(fd.get(), request) != 0)
        throw std::runtime_error("Cannot reach pelkovm-feed.");
    std::string reply;
    // Reads until the server closes the connection, which is why the requests ask for "Connection:
    // close".
    DescriptorIO::readToEnd(fd.get(), reply);
    return reply;
}

void FeedServer::setFaults(const std::string& plan) const {
    const std::string reply =
        control("POST /_faults HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                std::to_string(plan.size()) + "\r\n\r\n" + plan);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (reply.rfind("HTTP/1.1 204", 0) != 0)
        throw std::runtime_error("pelkovm-feed refused the faults: " + reply);
}

QStringList FeedServer::log() const {
    const std::string reply = control("GET /_log HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto bodyStart = reply.find("\r\n\r\n");
    return QString::fromStdString(reply.substr(bodyStart + 4)).split('\n', Qt::SkipEmptyParts);
}

QStringList FeedServer::requests(const QString& method) const {
    return log().filter(QRegularExpression("^#\\d+ " + method + " "));
}

QStringList FeedServer::ranges() const {
    QStringList ranges;
    const QRegularExpression range(" Range: (bytes=\\d+-\\d*)");
    // A GET without a range adds an empty string, so positions here still match those in
    // requests("GET").
    for (const QString& line : requests("GET"))
        ranges << range.match(line).captured(1);
    return ranges;
}

QByteArray patternBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // The xorshift state must not start at zero, or it would stay there. With a fixed start, a
    // shorter result is the beginning of a longer one.
    quint32 state = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state);
    }
    return bytes;
}

}  // namespace pelko::app::testing
