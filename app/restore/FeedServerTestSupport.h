#pragma once
// Test helper: a pelkovm-feed process serving a temporary folder, with its faults and log at hand.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <string>

namespace pelko::app::testing {

class FeedServer {
public:
    // Starts the server over a fresh folder; `arguments` are added (e.g. "--image", "a.ipsw:15.1").
    explicit FeedServer(const QStringList& arguments = {});
    ~FeedServer();

    QString folder() const { return m_folder.path(); }
    QUrl url(const QString& name) const { return QUrl(m_base + name); }
    // Writes a file the server then serves.
    void writeFile(const QString& name, const QByteArray& content) const;
    // Replaces the fault plan, which also restarts the request count and the log.
    void setFaults(const std::string& plan) const;
    QStringList log() const;
    // Log lines with the given method (e.g. "GET", "HEAD").
    QStringList requests(const QString& method) const;
    // The "Range" of each GET request, in order.
    QStringList ranges() const;

private:
    std::string control(const std::string& request) const;

    QTemporaryDir m_folder;
    QProcess m_process;
    QString m_base;
    quint16 m_port = 0;
};

// A file of `size` bytes of a fixed pattern.
QByteArray patternBytes(qint64 size);

}  // namespace pelko::app::testing
