/*
 * Turns the desktop record into JSON and back, with both functions relying on the same key names.
 * The order of the arrays carries meaning, since applications and windows run front first, so it
 * is kept both ways. The restore reads its keys with at(), so a missing one throws instead of
 * leaving a default. Screen size, home folder, network flag and services are not written: a
 * restored desktop keeps those of the record it is read into.
 */
#include "peers/guest/DesktopStateCoding.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/KnownApps.h"

#include <algorithm>

namespace pelko::guest {

namespace {

// Takes x, y, width and height, the order saveDesktop writes, not two corners: 10, 20, 300, 200
// spans x from 10 to 309. Fewer than four numbers throw.
QRect frameFromJSON(const nlohmann::json& value) {
    return QRect(value.at(0).get<int>(), value.at(1).get<int>(), value.at(2).get<int>(),
                 value.at(3).get<int>());
}

}  // namespace

nlohmann::json saveDesktop(const DesktopState& desktop) {
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& app : desktop.apps) {
        // Starts as an array so that an application without windows is saved as an empty list, not
        // as null.
        nlohmann::json windows = nlohmann::json::array();
        for (const auto& w : app.windows)
            windows.push_back({{"id", w.id},
                               {"kind", static_cast<int>(w.kind)},
                               {"title", w.title},
                               {"frame", {w.frame.x(), w.frame.y(), w.frame.width(), w.frame.height()}},
                               {"focus", w.focus},
                               {"folder", w.folder},
                               {"scroll", w.scroll},
                               {"selection", w.selection},
                               {"text", w.text},
                               {"input", w.input},
                               {"filePath", w.filePath},
                               {"allSelected", w.allSelected}});
        apps.push_back({{"name", app.name},
                        {"bundleId", app.bundleId},
                        {"pid", app.pid},
                        {"hidden", app.hidden},
                        {"windows", windows}});
    }
    return {{"apps", apps},
            {"nextPid", desktop.nextPid},
            {"nextWindowID", desktop.nextWindowID},
            {"pointer", {desktop.pointer.x(), desktop.pointer.y()}},
            {"waitIndicator", desktop.waitIndicator}};
}

void restoreDesktop(DesktopState& desktop, const nlohmann::json& state) {
    std::vector<GuestApp> apps;
    for (const auto& entry : state.at("apps")) {
        GuestApp app;
        app.name = entry.at("name").get<std::string>();
        app.bundleId = entry.at("bundleId").get<std::string>();
        app.pid = entry.at("pid").get<int>();
        app.hidden = entry.at("hidden").get<bool>();
        for (const auto& w : entry.at("windows")) {
            GuestWindow window;
            window.id = w.at("id").get<int>();
            const int kind = w.at("kind").get<int>();
            // Kinds are saved as their enum numbers, finder 0 to plain 3, so 4 or -1 is refused
            // before the cast. Reordering the enum would change what saved states mean, and a kind
            // added after plain needs this bound moved.
            if (kind < 0 || kind > static_cast<int>(GuestWindow::Kind::plain))
                throw GuestError("The saved state holds a window of an unknown kind.");
            window.kind = static_cast<GuestWindow::Kind>(kind);
            window.title = w.at("title").get<std::string>();
            window.frame = frameFromJSON(w.at("frame"));
            window.focus = w.at("focus").get<std::string>();
            window.folder = w.at("folder").get<std::string>();
            window.scroll = w.at("scroll").get<int>();
            window.selection = w.at("selection").get<std::string>();
            window.text = w.at("text").get<std::string>();
            window.input = w.at("input").get<std::string>();
            window.filePath = w.at("filePath").get<std::string>();
            window.allSelected = w.at("allSelected").get<bool>();
            app.windows.push_back(std::move(window));
        }
        apps.push_back(std::move(app));
    }
    // An empty application list is refused here too, since none_of holds for an empty range.
    if (std::none_of(apps.begin(), apps.end(), [](const GuestApp& app) { return app.bundleId == finderID; }))
        throw GuestError("The saved state has no Finder.");
    // The list was built aside, so an error up to here leaves the desktop as it was.
    desktop.apps = std::move(apps);
    desktop.nextPid = state.at("nextPid").get<int>();
    desktop.nextWindowID = state.at("nextWindowID").get<int>();
    desktop.pointer = QPoint(state.at("pointer").at(0).get<int>(), state.at("pointer").at(1).get<int>());
    desktop.waitIndicator = state.at("waitIndicator").get<bool>();
    // A menu open before the restore belongs to the desktop just replaced.
    desktop.openMenu.clear();
}
}  // namespace pelko::guest
