/*
 * Shows items in the desktop's file manager, opens web addresses and changes a folder's custom
 * icon. The two reveal methods first try the file manager's D-Bus interface through
 * callFileManager() and fall back to the URL handler when it returns false. The two icon methods
 * only build an argument list; runGio() runs the program, waits for it and turns its exit status
 * and words into an outcome. No state is kept between calls, so gio is looked up on PATH anew for
 * each icon change.
 */
#include "platform/desktop/Workspace.h"

#include "platform/notify/SessionBus.h"
#include "platform/text/TerminalText.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace pelko::platform {

namespace {

// Debug lines are off unless asked for (QT_LOGGING_RULES="pelkovm.desktop.debug=true").
Q_LOGGING_CATEGORY(desktopLog, "pelkovm.desktop", QtInfoMsg)

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");

// A gio that has not ended by then is taken as failed.
constexpr int gioTimeoutMs = 5000;

// Blocks the calling thread until gio ends or the timeout passes. A missing gio and a "not
// supported" answer both give unsupported; a start that fails, a timeout and other errors give
// failed.
Workspace::CustomIconOutcome runGio(const QStringList& arguments) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty()) {
        qCDebug(desktopLog, "No custom icons: this desktop has no gio.");
        return Workspace::CustomIconOutcome::unsupported;
    }
    QProcess process;
    // Its messages are read below, so they come untranslated.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    // LANGUAGE is gettext's own list of preferred translations, so it goes too: the match on "not
    // supported" below needs the English words.
    environment.remove(QStringLiteral("LANGUAGE"));
    process.setProcessEnvironment(environment);
    // gio complains on its standard error; merged, those words come out of readAll() with the rest
    // and do not reach this process's own standard error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(gio, arguments);
    // Also false when gio could not be started, in which case there is nothing to kill and
    // errorString() tells why.
    if (!process.waitForFinished(gioTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        qCDebug(desktopLog, "gio %s did not end: %s",
                qPrintable(terminalSafeText(arguments.join(QLatin1Char(' ')))),
                qPrintable(terminalSafeText(process.errorString())));
        return Workspace::CustomIconOutcome::failed;
    }
    // The exit code means something only after a normal exit, so a gio that crashed is not taken
    // for a success.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return Workspace::CustomIconOutcome::changed;
    const QString said = QString::fromLocal8Bit(process.readAll()).trimmed();
    qCDebug(desktopLog, "gio %s failed: %s", qPrintable(terminalSafeText(arguments.join(QLatin1Char(' ')))),
            qPrintable(terminalSafeText(said)));
    // "gio: Setting attribute metadata::custom-icon not supported": no file metadata on this desktop.
    return said.contains(QLatin1String("not supported")) ? Workspace::CustomIconOutcome::unsupported
                                                         : Workspace::CustomIconOutcome::failed;
}

// Asks the file manager's D-Bus interface to show the item; false when no file manager answers.
bool callFileManager(const QString& method, const QString& path) {
    // Its calls through interface() are bounded; the file manager's is not waited for at all.
    auto bus = sessionBus();
    // Asks for a running owner of the name: a file manager that D-Bus could start but has not yet
    // counts as none.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(fileManagerService))
        return false;
    auto call = QDBusMessage::createMethodCall(
        fileManagerService, QStringLiteral("/org/freedesktop/FileManager1"), fileManagerService, method);
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // True means only that the call was sent: an error the file manager answers with is not seen,
    // and no fallback follows.
    bus.call(call, QDBus::NoBlock);
    return true;
}

}  // namespace

void Workspace::revealFolder(const QString& path) {
    if (!callFileManager(QStringLiteral("ShowFolders"), path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void Workspace::revealItem(const QString& path) {
    // Opens the holding folder, since opening the item would start its own handler: for
    // /home/a/b.txt that is /home/a.
    if (!callFileManager(QStringLiteral("ShowItems"), path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

bool Workspace::isWebURL(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool Workspace::openWebURL(const QUrl& url) {
    if (!isWebURL(url))
        return false;
    return QDesktopServices::openUrl(url);
}

Workspace::CustomIconOutcome Workspace::setCustomIcon(const QString& path, const QString& iconFile) {
    // gio takes the folder as a plain path, but the attribute's value is stored as a file URI.
    return runGio({QStringLiteral("set"), path, QStringLiteral("metadata::custom-icon"),
                   QUrl::fromLocalFile(iconFile).toString()});
}

Workspace::CustomIconOutcome Workspace::removeCustomIcon(const QString& path) {
    return runGio({QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("unset"), path,
                   QStringLiteral("metadata::custom-icon")});
}

}  // namespace pelko::platform
