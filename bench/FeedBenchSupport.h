#pragma once
// What the restore benchmarks share: a real pelkovm-feed serving a folder of theirs, and the way
// they print their figures. A benchmark that includes this defines PELKOVM_FEED_PROGRAM.

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pelko::bench {

// pelkovm-feed serving `folder`, with the further arguments (images it generates there first);
// it ends with this object.
class FeedServer {
public:
    explicit FeedServer(const QString& folder, const QStringList& arguments = {}) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(PELKOVM_FEED_PROGRAM, QStringList{folder} + arguments);
        // Generating a large image comes before the server says where it listens.
        while (m_base.isEmpty() && m_process.waitForReadyRead(600'000)) {
            const auto match =
                QRegularExpression("at (http://\\S+/)").match(QString::fromUtf8(m_process.readLine()));
            if (match.hasMatch())
                m_base = match.captured(1);
        }
        // A line for each request follows; read, it never fills the pipe and holds the server up.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_process.readAllStandardOutput(); });
    }
    ~FeedServer() {
        m_process.kill();
        m_process.waitForFinished();
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // "http://127.0.0.1:PORT/", or empty when the server did not start.
    const QString& base() const { return m_base; }

private:
    QProcess m_process;
    QString m_base;
};

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A line "= key value" of the figures bench/run-all collects.
inline void figure(const char* key, double value) {
    std::printf("= %s %.4f\n", key, value);
}

}  // namespace pelko::bench
