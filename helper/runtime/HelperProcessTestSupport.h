#pragma once
// Fixtures of the helper's process tests: a private home with its XDG folders for the helper
// and its guests, installed VMs made by quenby, the real PelkoVMHelper run as the main
// application runs it (its alerts answered by the alert-answering Qt plugin of the test build),
// and the state notifications it posts on the test's session bus.

#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::helper::testing {

// A program of the build, beside the test executable.
std::filesystem::path buildProgram(const std::string& name);

class HelperSandbox {
public:
    HelperSandbox();

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path vmsFolder() const { return m_root / "home/VMs"; }
    std::filesystem::path runtimeFolder() const { return m_root / "run"; }
    std::filesystem::path alertLog() const { return m_root / "alerts.jsonl"; }

    // The sandbox's home and XDG folders on the offscreen platform; the session bus is the test's.
    QProcessEnvironment environment() const;
    // The same, with the alert answerer loaded: it clicks the first of these buttons that an
    // alert has and logs every alert.
    QProcessEnvironment helperEnvironment(const QStringList& answers) const;

    // The alerts the helpers of this sandbox showed, in order.
    std::vector<QJsonObject> alerts() const;

    // Tells the sandbox's one running guest to act, through its control socket; throws when
    // there is no guest or it refuses.
    void guestCtl(const QStringList& action) const;

    // "<home>/VMs/<name>.PelkoVM", created and installed by quenby from a small restore image.
    std::filesystem::path makeInstalledVM(const std::string& name,
                                          const QStringList& createArguments = {}) const;

private:
    void runQuenby(const QStringList& arguments) const;

    QTemporaryDir m_directory;
    std::filesystem::path m_root;
};

// Follows "com.pelkovm.helper.state.<hash>" of one bundle path.
class StateRecorder {
public:
    explicit StateRecorder(const std::string& bundlePath);
    ~StateRecorder();
    StateRecorder(const StateRecorder&) = delete;
    StateRecorder& operator=(const StateRecorder&) = delete;

    const std::vector<QVariantMap>& notifications() const { return m_notifications; }
    QStringList states() const;
    // Services the main loop until the state has been posted `count` times in all.
    bool waitForState(const QString& state, int count = 1);

private:
    std::vector<QVariantMap> m_notifications;
    unsigned long long m_token = 0;
};

// One helper process; killed (with its guest) if it still runs when this goes away.
class HelperProcess {
public:
    HelperProcess(const HelperSandbox& sandbox, const QStringList& arguments,
                  const QStringList& answers = {QStringLiteral("OK")},
                  const std::filesystem::path& program = buildProgram("PelkoVMHelper"),
                  std::optional<QProcessEnvironment> environment = std::nullopt);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    qint64 pid() const { return m_pid; }
    void sendSignal(int signal) const;
    // The exit status once the process has ended normally, nothing when it did not end in time
    // or was killed.
    std::optional<int> waitForExit();
    QString output();

private:
    QProcess m_process;
    qint64 m_pid = 0;
    QByteArray m_output;
};

// Posts a command notification ("stop", "suspend", "terminate", "activate") for a bundle path.
void postCommand(const QString& command, const std::string& bundlePath);

}  // namespace pelko::helper::testing
