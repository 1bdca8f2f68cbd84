#include "app/shell/ColorScheme.h"

#include "platform/notify/SessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace pelko::app {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants, depending on its version.
uint unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toUInt();
}

}  // namespace

DesktopColorScheme::DesktopColorScheme(QObject* parent) : ColorSchemeSource(parent) {
    auto bus = platform::sessionBus();
    if (bus.isConnected()) {
        // Asked without waiting: a portal that is slow to start would otherwise hold the first
        // window back. Until it answers, the palette tells.
        auto read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                   QStringLiteral("Read"));
        read << appearanceGroup << colorSchemeKey;
        auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(read, 1000), this);
        connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusMessage reply = call->reply();
            // A change the portal announced meanwhile is newer than this answer.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() || m_portalChanged)
                return;
            m_portalPrefersDark = darkFromPortalValue(unwrap(reply.arguments().first()));
            emit changed();
        });
        // Matched by path and interface, not by the portal's name: for a name QtDBus asks the bus
        // who owns it and waits for the answer without a deadline of ours.
        bus.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    }
    if (qApp)
        qApp->installEventFilter(this);
}

std::optional<bool> DesktopColorScheme::darkFromPortalValue(uint value) {
    if (value == 1)
        return true;
    if (value == 2)
        return false;
    return std::nullopt;
}

bool DesktopColorScheme::prefersDark() const {
    if (m_portalPrefersDark)
        return *m_portalPrefersDark;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void DesktopColorScheme::portalSettingChanged(const QString& group, const QString& key,
                                              const QDBusVariant& value) {
    if (group != appearanceGroup || key != colorSchemeKey)
        return;
    m_portalPrefersDark = darkFromPortalValue(unwrap(value.variant()));
    m_portalChanged = true;
    emit changed();
}

bool DesktopColorScheme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        emit changed();
    return false;
}

}  // namespace pelko::app
