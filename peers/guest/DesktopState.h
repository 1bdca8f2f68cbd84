#pragma once
// The desktop's model: running applications with their windows, front first, and what the
// screen shows besides them. Every part of the desktop reads and changes this one record.

#include <QPoint>
#include <QRect>

#include <string>
#include <vector>

namespace pelko::guest {

class DesktopServices;

struct GuestWindow {
    enum class Kind { finder, editor, terminal, plain };

    int id = 0;
    Kind kind = Kind::plain;
    std::string title;
    QRect frame;
    std::string focus;   // the command of the focused control, empty for none
    std::string folder;  // finder: the guest folder shown
    int scroll = 0;
    std::string selection;  // finder: the selected entry
    std::string text;       // editor: the document; terminal: the output; plain: the message
    std::string input;      // terminal: the command line
    std::string filePath;   // editor: the guest file, empty while untitled
    bool allSelected = false;
};

struct GuestApp {
    std::string name;
    std::string bundleId;
    int pid = 0;
    bool hidden = false;
    std::vector<GuestWindow> windows;  // front to back
};

struct DesktopState {
    int width = 0;
    int height = 0;
    bool recovery = false;
    std::string home;
    bool waitIndicator = false;
    bool networkAttached = true;
    DesktopServices* services = nullptr;
    std::vector<GuestApp> apps;  // front first
    int nextPid = 401;
    int nextWindowID = 1;
    QPoint pointer;
    std::string openMenu;  // title of the menu shown open, empty for none
};

}  // namespace pelko::guest
