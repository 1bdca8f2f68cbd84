/*
 * Builds the surroundings the library window's tests run in, and checks how an alert reads. The
 * library fixture points the home and data variables into a temporary folder before it makes the
 * shell and its store; bundles are then created in the shell's folder and read through that store.
 * The presenter fixture is built on the store and settings of an existing library fixture.
 */
#include "app/library/LibraryTestSupport.h"

#include "kit/bundle/BundleTestSupport.h"

#include <QLabel>

namespace pelko::app::testing {

// Members are initialized in declaration order, so both variables are set before the shell and
// store exist, and their guards are destroyed only after those two.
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
    // The row is looked up only once the reads have finished, and by the standardized form of the
    // path.
    waitForReads(*m_store);
    return *m_store->vm(standardizedBundlePath(text(bundle)));
}

namespace {

// Called from the initializer of m_service, so both settings are in place before the service is
// constructed.
platform::UserDefaults& withFeedNowhere(LibraryFixture& library) {
    auto& defaults = library.shell().defaults();
    defaults.setString(App2IPSWService::feedURLKey, "http://127.0.0.1:9/feed.plist");
    defaults.setString(App2IPSWService::cacheDirectoryKey, library.home().filePath("cache"));
    return defaults;
}

}  // namespace

SheetPresenterFixture::SheetPresenterFixture(LibraryFixture& library)
    : m_service(withFeedNowhere(library)),
      m_restoreStore(m_service),
      m_presenter(library.store(), m_restoreStore, m_scenes) {}

::testing::AssertionResult showsTitleAndMessage(const QMessageBox* alert, const QString& title,
                                                const QString& message) {
    if (!alert)
        return ::testing::AssertionFailure() << "no alert";
    // These are Qt's own object names for the labels in a message box; the informative label
    // exists only once an informative text was set.
    const auto* heading = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (alert->windowTitle() != title || alert->text() != title || alert->informativeText() != message)
        return ::testing::AssertionFailure()
               << "caption \"" << alert->windowTitle().toStdString() << "\", title \""
               << alert->text().toStdString() << "\", message \"" << alert->informativeText().toStdString()
               << "\"";
    if (!heading || !heading->font().bold())
        return ::testing::AssertionFailure() << "the title is not bold";
    if (alert->textFormat() != Qt::PlainText || !informative || informative->textFormat() != Qt::PlainText)
        return ::testing::AssertionFailure() << "the texts may be read as markup";
    return ::testing::AssertionSuccess();
}

}  // namespace pelko::app::testing
