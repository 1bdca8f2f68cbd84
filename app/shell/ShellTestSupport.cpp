#include "app/shell/ShellTestSupport.h"

#include "platform/testing/MainLoop.h"

#include <QTimer>

namespace pelko::app::testing {

ShellFixture::ShellFixture(QStringList launchArguments)
    : m_launchArguments(std::move(launchArguments)),
      m_registry(RunSessionContext{.mainBundle = kit::MainBundle(m_applicationDirectory.path().toStdString()),
                                   .launchArguments = m_launchArguments}) {
    platform::UserDefaults::setStorageDirectory(m_settingsDirectory.path());
    m_defaults = std::make_unique<platform::UserDefaults>(QStringLiteral("PelkoVM"));
}

QStringList ShellFixture::storedPaths() const {
    return m_defaults->stringListValue(QString::fromLatin1(App2VMStore::knownBundlesKey))
        .value_or(QStringList{});
}

void ShellFixture::store(const QStringList& paths) {
    m_defaults->setStringList(QString::fromLatin1(App2VMStore::knownBundlesKey), paths);
}

std::unique_ptr<App2VMStore> ShellFixture::makeStore(App2VMStore::FirstLoad firstLoad) {
    return std::make_unique<App2VMStore>(*m_defaults, m_registry, m_launchArguments, m_folder.path(), nullptr,
                                         firstLoad);
}

std::filesystem::path ShellFixture::storeBundleLockedBy(qint64 pid,
                                                        const std::optional<std::filesystem::path>& program) {
    const auto bundle = m_folder.makeBundle("Dev.PelkoVM");
    kit::testing::writeText(bundle / "disk.img", "disk");
    kit::testing::writeText(bundle / "quenby.pid", "embedded:" + std::to_string(pid) + "\n");
    const auto executable = bundle / "Helper/Dev.app/Contents/MacOS/PelkoVMHelper";
    std::filesystem::create_directories(executable.parent_path());
    if (program)
        std::filesystem::create_symlink(*program, executable);
    else
        kit::testing::writeText(executable, "");
    store({text(bundle)});
    return bundle;
}

void settle() {
    bool reached = false;
    QTimer::singleShot(0, [&] { reached = true; });
    pelko::testing::runMainLoopUntil([&] { return reached; });
}

QString text(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace pelko::app::testing
