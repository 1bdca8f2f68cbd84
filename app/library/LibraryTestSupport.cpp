#include "app/library/LibraryTestSupport.h"

#include "kit/bundle/BundleTestSupport.h"

namespace pelko::app::testing {

LibraryFixture::LibraryFixture()
    : m_homeVariable("HOME", m_home.path().toStdString()),
      m_dataHome("XDG_DATA_HOME", (m_home.path() + "/.local/share").toStdString()),
      m_shell(std::make_unique<ShellFixture>()),
      m_store(m_shell->makeStore()) {}

App2VM LibraryFixture::addVM(const std::string& name, bool installed) {
    auto config = kit::testing::sampleConfig();
    if (!installed) {
        config.installed = false;
        config.lastInstallVersion.reset();
    }
    const auto bundle = m_shell->folder().makeBundle(name + ".PelkoVM", config);
    m_store->addBundles({text(bundle)});
    return *m_store->vm(standardizedBundlePath(text(bundle)));
}

}  // namespace pelko::app::testing
