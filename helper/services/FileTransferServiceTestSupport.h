#pragma once
// Fixtures of the file-transfer tests: a Downloads folder of the test's own (through the XDG user
// directories), a recorder of what the service shows in the file manager, a scripted agent the
// client talks to, and the requests as an agent received them.

#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/PelkoClient.h"
#include "helper/services/FileTransferService.h"
#include "platform/testing/FileContents.h"

#include <sys/types.h>

#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pelko::helper {
// Failed expectations show states in their textual form.
void PrintTo(const FileTransferState& state, std::ostream* out);
}  // namespace pelko::helper

namespace pelko::helper::testing {

// An agent's answer to a file fetch: five bytes with every permission bit set.
inline const std::string fetchedFileReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Permissions: 4777\r\n\r\nhello";

using pelko::testing::fileContents;
mode_t modeOf(const std::filesystem::path& path);
// Whether the service holds this many records and none of them is active.
bool finished(const FileTransferService& service, std::size_t records);

// Points the user's Downloads folder at a fresh temporary folder for the fixture's life.
class TestDownloads {
public:
    TestDownloads();
    ~TestDownloads();
    TestDownloads(const TestDownloads&) = delete;
    TestDownloads& operator=(const TestDownloads&) = delete;

    const std::filesystem::path& folder() const { return m_downloads; }
    // The folder's entries by name, sorted.
    std::vector<std::string> names() const;

private:
    QTemporaryDir m_root;
    std::filesystem::path m_downloads;
    std::optional<std::string> m_previousConfigHome;
};

// Takes the place of the desktop's URL opener for file URLs while it lives.
class RevealRecorder : public QObject {
    Q_OBJECT

public:
    RevealRecorder();
    ~RevealRecorder() override;
    const std::vector<QUrl>& urls() const { return m_urls; }

public slots:
    void open(const QUrl& url);

private:
    std::vector<QUrl> m_urls;
};

// A client whose guest is a scripted agent that answers every request with one reply.
struct ScriptedAgent {
    explicit ScriptedAgent(std::string reply);

    std::shared_ptr<ExchangeLog> log;
    std::shared_ptr<SocketPairDevice> device;
    std::shared_ptr<PelkoClient> client;
};

}  // namespace pelko::helper::testing
