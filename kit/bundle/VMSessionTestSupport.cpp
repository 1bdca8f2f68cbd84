// Installed VMs for session tests and the ways into their running guests.
#include "kit/bundle/VMSessionTestSupport.h"

#include "kit/bundle/VMCreationTestSupport.h"

#include <QCoreApplication>
#include <QProcess>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pelko::kit::testing {

namespace fs = std::filesystem;

// The members initialize in their declared order, which this list relies on: the temporary
// directory exists first, its path becomes m_folder, and the controller and the environment
// variable are both derived from that. For a directory "/tmp/x" the bundles go below "/tmp/x/VMs"
// and XDG_DATA_HOME becomes "/tmp/x/data".
InstalledVMLibrary::InstalledVMLibrary()
    : m_folder(m_directory.path().toStdString()),
      m_controller(m_folder / "VMs"),
      m_dataHome("XDG_DATA_HOME", (m_folder / "data").string()) {}

fs::path InstalledVMLibrary::makeInstalledVM(const std::string& name) const {
    // The image lies beside the "VMs" folder, not in it, and is named after the VM, so VMs with
    // different names have images of their own.
    const fs::path image = writeRestoreImage(m_folder, smallRestoreImageSpec(), name + ".ipsw");
    // Takes what the creation step prints; the text is dropped on return.
    std::ostringstream out;
    m_controller.initVMForName(name, smallInitOptions(image), out);
    const fs::path bundle = m_controller.bundleURLForName(name);
    m_controller.installVMWithProgress(bundle, nullptr);
    return bundle;
}

std::pair<int, std::string> guestCtl(const platform::VirtualMachine& machine, const QStringList& action) {
    // Without a runtime folder there is no guest to address, so the answer is a status of -1 and a
    // message, in the same shape as a real run.
    const auto folder = machine.runtimeFolder();
    if (!folder)
        return {-1, "The machine runs no guest."};
    return guestCtl(*folder, action);
}

std::optional<fs::path> childGuestRuntimeFolder() {
    for (const int child : childProcesses()) {
        // The kernel keeps a process's arguments here, each ended by a NUL byte. If the file can't
        // be opened, because the child has just exited for example, the list stays empty and the
        // search goes on.
        std::ifstream file("/proc/" + std::to_string(child) + "/cmdline");
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(file, argument, '\0');)
            arguments.push_back(argument);
        // Writing index + 1 on the left keeps an empty list from wrapping around and skips a
        // "--runtime" that has no value after it. A folder counts only once its control socket
        // exists, so a guest that is still starting is not reported yet.
        for (std::size_t index = 0; index + 1 < arguments.size(); ++index)
            if (arguments[index] == "--runtime" &&
                fs::exists(fs::path(arguments[index + 1]) / "control.sock"))
                return fs::path(arguments[index + 1]);
    }
    return std::nullopt;
}

std::pair<int, std::string> guestCtl(const fs::path& folder, const QStringList& action) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationDirPath() + "/pelkovm-guest",
                  QStringList{"ctl", QString::fromStdString(folder.string())} + action);
    // The limit is 30 seconds. The second wait collects the killed process before the QProcess
    // object goes away.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {-1, "The control tool did not finish."};
    }
    return {process.exitCode(), process.readAll().toStdString()};
}

std::string guestAPIGet(const platform::VirtualMachine& machine, const std::string& path) {
    const auto folder = machine.runtimeFolder();
    if (!folder)
        return "";
    const std::string socketPath = (*folder / "vsock-5000.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too, so a path exactly as long as the array is already too
    // long.
    if (socketPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("The socket path is too long.");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return "";
    }
    // "Connection: close" makes the server end the connection after its reply, and the read loop
    // below needs that end of stream to stop.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: guest\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    // A write may take only part of the request, so the loop continues from the first unsent byte.
    while (sent < request.size()) {
        const ssize_t count = ::write(fd, request.data() + sent, request.size() - sent);
        if (count <= 0)
            break;
        sent += std::size_t(count);
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, std::size_t(count));
    ::close(fd);
    // The first blank line ends the headers; the four characters of the separator are skipped.
    const auto bodyStart = reply.find("\r\n\r\n");
    return bodyStart == std::string::npos ? "" : reply.substr(bodyStart + 4);
}

}  // namespace pelko::kit::testing
