#pragma once
// The desktop's file manager and URL handlers: revealing a folder, opening a web address, and the
// custom icon a folder shows in the file manager (where the desktop keeps one).

#include <QString>

class QUrl;

namespace pelko::platform {

class Workspace {
public:
    // Opens a file-manager window on the folder: the file manager's D-Bus interface when one
    // answers, else the folder opened with its default handler.
    static void revealFolder(const QString& path);
    // Opens a file-manager window on the item's folder with the item selected; without the file
    // manager's D-Bus interface, the folder that holds it is opened.
    static void revealItem(const QString& path);
    // Only absolute http and https addresses are opened, with the desktop's handler; anything
    // else is refused (false) and opened by nothing.
    static bool openWebURL(const QUrl& url);
    static bool isWebURL(const QUrl& url);
    // What became of a change of a folder's custom icon.
    enum class CustomIconOutcome {
        changed,
        // The desktop keeps no custom icons (no GIO, or GIO without file metadata): no later
        // change will do anything either.
        unsupported,
        failed,
    };
    // GIO's "metadata::custom-icon" of the folder. Runs gio and waits for it (tens of
    // milliseconds, at most a few seconds): not for the main thread. What gio says goes to the
    // debug log ("pelkovm.desktop"), never to the terminal.
    static CustomIconOutcome setCustomIcon(const QString& path, const QString& iconFile);
    static CustomIconOutcome removeCustomIcon(const QString& path);
};

}  // namespace pelko::platform
