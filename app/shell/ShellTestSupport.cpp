#include "app/shell/ShellTestSupport.h"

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

QString text(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace pelko::app::testing
