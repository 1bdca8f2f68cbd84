// The file-transfer fixtures: Downloads through the XDG user directories, the URL opener, agents.
#include "helper/services/FileTransferServiceTestSupport.h"

#include <sys/stat.h>

#include <QDesktopServices>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace pelko::helper {

// Puts the file-transfer tests into surroundings they control. TestDownloads redirects
// XDG_CONFIG_HOME, RevealRecorder takes over file URLs, and ScriptedAgent joins a client to a
// device that gives a scripted reply. The environment and the URL handler belong to the whole
// process, so a fixture must exist before the tested code consults them, and its destructor ends
// the redirection.
void PrintTo(const FileTransferState& state, std::ostream* out) {
    *out << state.description();
}

}  // namespace pelko::helper

namespace pelko::helper::testing {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
    struct stat attributes {};
    ::stat(path.c_str(), &attributes);
    // Drops the file type bits and keeps the twelve mode bits, set-user-ID, set-group-ID and
    // sticky included: 0104755 gives 04755.
    return attributes.st_mode & 07777;
}

bool finished(const FileTransferService& service, std::size_t records) {
    const auto& transfers = service.transfers();
    // none_of is true for an empty list, so without the count a wait would end before any record
    // appeared.
    return transfers.size() == records &&
           std::none_of(transfers.begin(), transfers.end(), [](const auto& t) { return t.state.isActive(); });
}

TestDownloads::TestDownloads() : m_downloads(fs::path(m_root.path().toStdString()) / "Downloads") {
    // An unset variable leaves the optional empty, so the destructor can tell it from one set to
    // an empty string.
    if (const char* previous = std::getenv("XDG_CONFIG_HOME"))
        m_previousConfigHome = previous;
    const fs::path config = fs::path(m_root.path().toStdString()) / "config";
    fs::create_directories(config);
    fs::create_directories(m_downloads);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable points to its folder.
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << m_downloads.string() << "\"\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

TestDownloads::~TestDownloads() {
    if (m_previousConfigHome)
        ::setenv("XDG_CONFIG_HOME", m_previousConfigHome->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

std::vector<std::string> TestDownloads::names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_downloads))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

RevealRecorder::RevealRecorder() {
    // Qt finds the method by this string at run time, so renaming the open slot would still
    // compile.
    QDesktopServices::setUrlHandler("file", this, "open");
}

RevealRecorder::~RevealRecorder() {
    QDesktopServices::unsetUrlHandler("file");
}

void RevealRecorder::open(const QUrl& url) {
    m_urls.push_back(url);
}

// Members are initialised in declaration order, and each initialiser here uses the member before
// it: the device needs the log, the client needs the device.
ScriptedAgent::ScriptedAgent(std::string reply)
    : log(std::make_shared<ExchangeLog>()),
      device(std::make_shared<SocketPairDevice>(answering(log, std::move(reply)))),
      client(std::make_shared<PelkoClient>([d = device] { return PelkoClient::SocketDevices{d}; },
                                           platform::DispatchQueue::makeSerial("pelkovm.helper.test"))) {}

}  // namespace pelko::helper::testing
