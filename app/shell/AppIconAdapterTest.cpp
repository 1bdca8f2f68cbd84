/*
 * Tests the icon's choice of image and the desktop colour scheme behind it. The adapter tests run
 * on an injected appearance and settings kept in a temporary directory, and turn the main loop
 * before checking what a change of appearance did. The last test puts a settings portal on the
 * session bus and checks that its answer replaces the palette's; it is skipped where there is no
 * bus or the portal's name is taken.
 */
#include "app/shell/AppIconAdapter.h"

#include "app/shell/ColorScheme.h"
#include "platform/settings/UserDefaults.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QTemporaryDir>
#include <QTimer>

namespace pelko::app {
namespace {

// Stands in for the desktop: set() stores the value before it emits, so a listener that asks
// prefersDark() already gets the new one. It emits even when the value stays the same.
class InjectedColorScheme : public ColorSchemeSource {
public:
    bool prefersDark() const override { return dark; }
    void set(bool value) {
        dark = value;
        emit changed();
    }
    bool dark = false;
};

struct IconFixture {
    IconFixture() {
        // Each fixture points the settings at its own directory before opening them, so a mode
        // stored by one case does not reach the next.
        platform::UserDefaults::setStorageDirectory(directory.path());
        defaults = std::make_unique<platform::UserDefaults>("PelkoVM");
    }
    std::optional<QString> stored() const { return defaults->stringValue(appIconModeKey); }
    // Lets a change of appearance reach the icon (it is applied on a later turn).
    static void settle() {
        // This call is queued after the one the adapter queued on the change, so once it has run
        // the icon has been updated too.
        bool reached = false;
        QTimer::singleShot(0, [&] { reached = true; });
        pelko::testing::runMainLoopUntil([&] { return reached; });
    }
    // Declared before the settings object and so destroyed after it: the directory is still there
    // when the settings go away.
    QTemporaryDir directory;
    std::unique_ptr<platform::UserDefaults> defaults;
    InjectedColorScheme scheme;
};

TEST(AppIconAdapter, StoredTextsGiveTheirModesAndAnythingElseSystem) {
    struct Case {
        std::optional<QString> stored;
        DemoIconMode mode;
    };
    // The match is case-sensitive: "dark" gives the dark mode, while "Dark" is unknown and falls
    // back to system.
    const Case cases[] = {{std::nullopt, DemoIconMode::system}, {"system", DemoIconMode::system},
                          {"light", DemoIconMode::light},       {"dark", DemoIconMode::dark},
                          {"Dark", DemoIconMode::system},       {"", DemoIconMode::system}};
    for (const auto& c : cases) {
        IconFixture fixture;
        if (c.stored)
            fixture.defaults->setString(appIconModeKey, *c.stored);
        AppIconAdapter adapter(*fixture.defaults, fixture.scheme);
        EXPECT_EQ(adapter.iconMode(), c.mode) << c.stored.value_or("(none)").toStdString();
        // An unknown text stays stored as it was, although the adapter treats it as system.
        EXPECT_EQ(fixture.stored(), c.stored) << "reading writes nothing";
    }
}

TEST(AppIconAdapter, SystemModeFollowsTheAppearanceAndTheOtherModesIgnoreIt) {
    IconFixture fixture;
    AppIconAdapter adapter(*fixture.defaults, fixture.scheme);
    adapter.configure();
    EXPECT_EQ(adapter.appliedImageName(), "pelkovm");
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    fixture.scheme.set(true);
    fixture.settle();
    EXPECT_EQ(adapter.appliedImageName(), "pelkovm-dark");
    EXPECT_EQ(fixture.stored(), std::nullopt) << "nothing is stored until the user picks a mode";

    // No settle() is needed after this: setIconMode() applies the icon before it returns, and only
    // changes of appearance wait for a later turn.
    adapter.setIconMode(DemoIconMode::light);
    EXPECT_EQ(fixture.stored(), "light");
    EXPECT_EQ(adapter.appliedImageName(), "pelkovm");
    // The appearance ends dark, so an icon still following it would show "pelkovm-dark" below.
    fixture.scheme.set(false);
    fixture.scheme.set(true);
    fixture.settle();
    EXPECT_EQ(adapter.appliedImageName(), "pelkovm");

    adapter.setIconMode(DemoIconMode::dark);
    EXPECT_EQ(adapter.appliedImageName(), "pelkovm-dark");
    int applied = 0;
    // Connected after dark was first picked, so the count covers only the repeated pick.
    QObject::connect(&adapter, &AppIconAdapter::iconApplied, [&] { ++applied; });
    adapter.setIconMode(DemoIconMode::dark);
    EXPECT_EQ(applied, 1) << "picking the current mode applies it again";
    EXPECT_EQ(fixture.stored(), "dark");

    // The scheme was left dark above, so system mode gives the dark image at once; the change to
    // light afterwards shows that the observation is connected again.
    adapter.setIconMode(DemoIconMode::system);
    EXPECT_EQ(adapter.appliedImageName(), "pelkovm-dark");
    fixture.scheme.set(false);
    fixture.settle();
    EXPECT_EQ(adapter.appliedImageName(), "pelkovm");
}

// With std::nullopt prefersDark() falls back to the palette, so 0 and an unknown value such as 7
// must not be taken for light.
TEST(DesktopColorScheme, ThePortalsValuesMeanDarkLightOrNothing) {
    EXPECT_EQ(DesktopColorScheme::darkFromPortalValue(1), true);
    EXPECT_EQ(DesktopColorScheme::darkFromPortalValue(2), false);
    EXPECT_EQ(DesktopColorScheme::darkFromPortalValue(0), std::nullopt);
    EXPECT_EQ(DesktopColorScheme::darkFromPortalValue(7), std::nullopt);
}

// The desktop's settings portal, served on a bus connection of its own in this process: its
// answers wait for this process's main loop, as a portal that is slow to start keeps a caller
// waiting.
class SettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    static constexpr const char* connectionName = "pelko.test.portal";
    SettingsPortal() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)) {}
    // Gives up the service name and closes the named connection, so that another portal can be
    // served under both later in the same process.
    ~SettingsPortal() override {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        QDBusConnection::disconnectFromBus(connectionName);
    }
    // The object is registered before the name, so whoever finds the service on the bus also finds
    // its object. False when either step fails, as when another portal owns the name.
    bool serve() {
        return m_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                    QDBusConnection::ExportAllSlots) &&
               m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }

public slots:
    // Newer portals wrap the value once more.
    QDBusVariant Read(const QString& group, const QString& key) {
        if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QVariant(0u));
        // A variant within a variant around 1: the reader has to unwrap twice to reach the number,
        // which means dark.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(1u))));
    }

private:
    QDBusConnection m_bus;
};

TEST(DesktopColorScheme, ThePortalsAnswerArrivesAsAChangeWithoutHoldingTheStartBack) {
    // A missing bus counts as a failure in CI, so the test can't drop out there unnoticed;
    // elsewhere it is only skipped.
    if (!QDBusConnection::sessionBus().isConnected()) {
        if (qEnvironmentVariable("CI") == "true")
            ADD_FAILURE() << "no D-Bus session bus in CI";
        GTEST_SKIP() << "no D-Bus session bus";
    }
    SettingsPortal portal;
    if (!portal.serve())
        GTEST_SKIP() << "a settings portal already runs on this bus";
    // The palette of the offscreen platform is light: only the portal's answer says dark.
    ASSERT_FALSE(QGuiApplication::palette().color(QPalette::Window).lightness() < 128);

    // Made once the portal is served, since the constructor sends the question. Connecting to the
    // signal afterwards misses nothing, because the answer is only delivered when the main loop
    // runs.
    DesktopColorScheme scheme;
    int changes = 0;
    QObject::connect(&scheme, &ColorSchemeSource::changed, [&] { ++changes; });
    EXPECT_FALSE(scheme.prefersDark()) << "the palette tells until the portal answers";
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return changes > 0; }));
    EXPECT_TRUE(scheme.prefersDark());
}

}  // namespace
}  // namespace pelko::app

#include "AppIconAdapterTest.moc"
