/*
 * Chooses between a light and a dark application icon from a stored mode and, in system mode, the
 * desktop's appearance. The constructor only reads the mode, so no icon is set until configure()
 * or setIconMode() runs. Both renew the observation first and then apply the icon; a later change
 * of appearance comes back to applyIcon() through the event loop.
 */
#include "app/shell/AppIconAdapter.h"

#include "app/shell/ColorScheme.h"
#include "platform/settings/UserDefaults.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>

namespace pelko::app {

AppIconAdapter::AppIconAdapter(platform::UserDefaults& defaults, ColorSchemeSource& colorScheme)
    : m_defaults(defaults), m_colorScheme(colorScheme) {
    if (auto stored = m_defaults.stringValue(QString::fromLatin1(appIconModeKey)))
        m_iconMode = demoIconModeFromRawValue(*stored).value_or(DemoIconMode::system);
}

AppIconAdapter& AppIconAdapter::shared() {
    // Not deleted anywhere, so it outlives the static adapter that keeps a reference to it.
    static auto* colorScheme = new DesktopColorScheme();
    static AppIconAdapter adapter(platform::UserDefaults::standard(), *colorScheme);
    return adapter;
}

void AppIconAdapter::setIconMode(DemoIconMode mode) {
    m_iconMode = mode;
    m_defaults.setString(QString::fromLatin1(appIconModeKey), rawValue(mode));
    m_defaults.synchronize();
    configureObservation();
    applyIcon();
}

void AppIconAdapter::configure() {
    configureObservation();
    applyIcon();
}

void AppIconAdapter::configureObservation() {
    // Dropped first, so repeated calls don't stack up connections and light or dark mode is left
    // with none.
    QObject::disconnect(m_observation);
    if (m_iconMode != DemoIconMode::system)
        return;
    // The change may be reported on any thread; the icon changes on the main one.
    m_observation = connect(&m_colorScheme, &ColorSchemeSource::changed, this,
                            [this] { QTimer::singleShot(0, this, [this] { applyIcon(); }); });
}

void AppIconAdapter::applyIcon() {
    // The mode is read now, not when the change was announced: a turn queued before a switch to
    // light still gives "pelkovm".
    bool dark = m_iconMode == DemoIconMode::dark;
    if (m_iconMode == DemoIconMode::system)
        dark = m_colorScheme.prefersDark();
    const QString name = dark ? QStringLiteral("pelkovm-dark") : QStringLiteral("pelkovm");
    const QIcon icon(QStringLiteral(":/icons/%1.png").arg(name));
    if (icon.isNull())
        return;
    QGuiApplication::setWindowIcon(icon);
    m_appliedImageName = name;
    emit iconApplied(name);
}

}  // namespace pelko::app
