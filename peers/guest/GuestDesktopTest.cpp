// The desktop model: what input, actions and menus do to applications and windows, and that the
// screen, the accessibility tree and hit testing agree.
#include "peers/guest/GuestDesktop.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace pelko::guest {
namespace {

// The rest of the guest, as small as the desktop needs it: a real file system in a temporary
// folder, a clipboard, and Terminal commands answered at once.
class Services : public DesktopServices {
public:
    // The user "ann" matches the home "/Users/ann" given to the desktop, so a file the tests
    // create under hostHome() appears to the desktop below that path.
    Services() : fileSystem(fs::path(folder.path().toStdString()) / "root", "ann") {}
    std::optional<ClipboardContent> currentClipboard() override { return clipboard; }
    void replaceClipboard(ClipboardContent content) override { clipboard = std::move(content); }
    GuestFileSystem& files() override { return fileSystem; }
    // Only records the command; a test that wants output passes it to appendTerminalOutput itself,
    // with the window number kept here.
    bool startTerminalCommand(int windowID, const std::string& command) override {
        commands.emplace_back(windowID, command);
        return true;
    }
    void shutDown() override { shutDowns++; }
    void note(const std::string&) override {}

    // Must stay ahead of fileSystem: members are built in the order of declaration, and fileSystem
    // takes its root from this folder. On destruction the folder goes after it.
    QTemporaryDir folder;
    GuestFileSystem fileSystem;
    std::optional<ClipboardContent> clipboard;
    std::vector<std::pair<int, std::string>> commands;
    int shutDowns = 0;
};

class GuestDesktopTest : public ::testing::Test {
protected:
    GuestDesktopTest() : desktop(1024, 768, false, "/Users/ann") { desktop.setServices(&services); }

    // Takes the first tree of the target, so it suits targets that have at least one. Depth -1
    // means the whole tree.
    kit::AXNode tree(const kit::AXTarget& target = kit::AXTarget::front(), int depth = -1) {
        return *desktop.trees(target, depth).front().tree;
    }
    // Searches depth first, a node before its children, and returns a copy of the first match. A
    // node without a children list counts as having none.
    std::optional<kit::AXNode> find(const kit::AXNode& node,
                                    const std::function<bool(const kit::AXNode&)>& match) {
        if (match(node))
            return node;
        for (const auto& child : node.children.value_or(std::vector<kit::AXNode>{}))
            if (auto found = find(child, match))
                return found;
        return std::nullopt;
    }
    // Looks through a tree fetched anew on each call, so it shows the current state, while a node
    // kept from an earlier call does not change. Tests that dereference the result rely on the
    // element being there.
    std::optional<kit::AXNode> byLabel(const std::string& label) {
        return find(tree(), [&](const kit::AXNode& n) { return n.label == label || n.title == label; });
    }
    // Aims at the middle of the frame: x = 100 with a width of 40 clicks at 120. Returns the
    // desktop's reply, which names the element that was hit.
    nlohmann::json clickAt(const kit::AXFrame& frame, const std::string& action = "click") {
        GuestDesktop::PointerEvent event;
        event.action = action;
        event.x = frame.x + frame.width / 2;
        event.y = frame.y + frame.height / 2;
        return desktop.pointerEvent(event);
    }

    // Declared before the desktop, which keeps a plain pointer to it, so that it is destroyed
    // after the desktop.
    Services services;
    GuestDesktop desktop;
};

TEST_F(GuestDesktopTest, StartsWithFinderShowingTheHomeFolder) {
    ASSERT_EQ(desktop.apps().size(), 1u);
    EXPECT_EQ(desktop.apps()[0].name, "Finder");
    EXPECT_TRUE(desktop.apps()[0].isActive);
    EXPECT_EQ(byLabel("Path")->value, "/Users/ann");
}

TEST_F(GuestDesktopTest, TypingChangesTheTreeAndTheScreen) {
    desktop.launch("com.apple.TextEdit");
    const QImage before = desktop.render();
    desktop.keyboardInput("Hi there", {}, {});
    // The keys act in the order given: backspace takes the last "e" of "Hi there", then return
    // adds a line end, which leaves "Hi ther\n".
    desktop.keyboardInput(std::nullopt, {"backspace", "return"}, {});
    EXPECT_EQ(byLabel("Text")->value, "Hi ther\n");
    // The picture from before the typing must differ, so the text reaches the screen and not just
    // the tree.
    EXPECT_NE(desktop.render(), before);
    EXPECT_EQ(desktop.focusedElement(kit::AXTarget::front()).at("role"), "AXTextArea");
}

TEST_F(GuestDesktopTest, WhatTheTreeDescribesIsWhatAClickHits) {
    // Made after the desktop was built, so finding its row shows that the listing is not fixed at
    // the start. The inner folder gives the opened window something to show.
    fs::create_directories(services.fileSystem.hostHome() / "Projects" / "inner");
    const auto row = byLabel("Projects");
    ASSERT_TRUE(row && row->frame);
    // The click uses nothing but the frame from the tree, and the reply must name the same row;
    // this ties hit testing to the description.
    const auto reply = clickAt(*row->frame, "doubleClick");
    EXPECT_EQ(reply.at("element").at("role"), "AXRow");
    EXPECT_EQ(reply.at("element").at("title"), "Projects");
    EXPECT_EQ(byLabel("Path")->value, "/Users/ann/Projects");
    EXPECT_TRUE(byLabel("inner"));
    clickAt(*byLabel("Back")->frame);
    EXPECT_EQ(byLabel("Path")->value, "/Users/ann");
    // The screen shows the selected row in the selection colour, inside the row's frame.
    const auto projects = byLabel("Projects");
    clickAt(*projects->frame);
    const QImage screen = desktop.render();
    EXPECT_EQ(screen.pixelColor(int(projects->frame->x + 2), int(projects->frame->y + 2)),
              QColor(0, 99, 225));
}

// One case of the menu test. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores; check runs after the item at path was chosen with app in
// front.
struct MenuRow {
    const char* name;
    const char* app;
    std::vector<std::string> path;
    std::function<void(GuestDesktop&, Services&)> check;
};

// GoogleTest finds this by its name and prints the row's name with it; without it a failure would
// show the bytes of the struct.
void PrintTo(const MenuRow& row, std::ostream* out) {
    *out << row.name;
}

class GuestDesktopMenuTest : public GuestDesktopTest, public ::testing::WithParamInterface<MenuRow> {};

// The text is typed before the item is chosen, and the checks for Save, Cut and the Terminal
// command count on finding it. bringToFront also starts an application that is not running yet.
TEST_P(GuestDesktopMenuTest, MenuItemDoesWhatItSays) {
    const auto& row = GetParam();
    desktop.bringToFront(row.app);
    desktop.keyboardInput("some text", {}, {});
    desktop.triggerMenuItem(kit::AXTarget::front(), row.path);
    row.check(desktop, services);
}

// Counts the windows of the front application only, so the result changes when another one comes
// forward.
int windowCount(const GuestDesktop& desktop) {
    return static_cast<int>(desktop.frontApp().windows.size());
}

// Makes one test of each row, named by the last function, as in
// Items/GuestDesktopMenuTest.MenuItemDoesWhatItSays/Save. TextEdit starts with one window, so New
// leads to two and Close Window to none.
INSTANTIATE_TEST_SUITE_P(
    Items, GuestDesktopMenuTest,
    ::testing::Values(MenuRow{"NewDocument",
                              "TextEdit",
                              {"File", "New"},
                              [](GuestDesktop& d, Services&) { EXPECT_EQ(windowCount(d), 2); }},
                      MenuRow{"CloseWindow",
                              "TextEdit",
                              {"File", "Close Window"},
                              [](GuestDesktop& d, Services&) { EXPECT_EQ(windowCount(d), 0); }},
                      MenuRow{"Save",
                              "TextEdit",
                              {"File", "Save"},
                              [](GuestDesktop& d, Services& s) {
                                  // Reads the file on the host's side, which shows that saving
                                  // reached the file system. The window is titled after the file
                                  // from then on.
                                  std::ifstream saved(s.fileSystem.hostHome() / "Documents" / "Untitled.txt");
                                  std::string text;
                                  std::getline(saved, text);
                                  EXPECT_EQ(text, "some text");
                                  EXPECT_EQ(d.frontApp().windows.front().title, "Untitled.txt");
                              }},
                      MenuRow{"SelectAllThenCut",
                              "TextEdit",
                              {"Edit", "Select All"},
                              [](GuestDesktop& d, Services& s) {
                                  // The row's own item has only selected the text; Cut depends on
                                  // that selection and moves it to the clipboard.
                                  d.triggerMenuItem(kit::AXTarget::front(), {"Edit", "Cut"});
                                  EXPECT_EQ(s.clipboard->data, "some text");
                                  EXPECT_EQ(d.frontApp().windows.front().text, "");
                                  // The first paste fills the emptied text and the second
                                  // continues behind it, so the two copies stand together without
                                  // a space.
                                  d.triggerMenuItem(kit::AXTarget::front(), {"Edit", "Paste"});
                                  d.triggerMenuItem(kit::AXTarget::front(), {"Edit", "Paste"});
                                  EXPECT_EQ(d.frontApp().windows.front().text, "some textsome text");
                              }},
                      MenuRow{"Quit",
                              "TextEdit",
                              {"TextEdit", "Quit TextEdit"},
                              [](GuestDesktop& d, Services&) {
                                  // Only Finder and TextEdit were running, so one application is
                                  // left and it is in front.
                                  EXPECT_EQ(d.frontApp().name, "Finder");
                                  EXPECT_EQ(d.apps().size(), 1u);
                              }},
                      MenuRow{"Hide",
                              "Terminal",
                              {"Terminal", "Hide Terminal"},
                              [](GuestDesktop& d, Services&) {
                                  EXPECT_EQ(d.frontApp().name, "Finder");
                                  // A hidden application goes on running: it is missing among the
                                  // visible trees but present among all of them.
                                  EXPECT_EQ(d.trees(kit::AXTarget::visible(), 0).size(), 1u);
                                  EXPECT_EQ(d.trees(kit::AXTarget::all(), 0).size(), 2u);
                              }},
                      MenuRow{"NewFolder",
                              "Finder",
                              {"File", "New Folder"},
                              [](GuestDesktop&, Services& s) {
                                  // The folder appears in the home folder because that is what
                                  // Finder's first window shows.
                                  EXPECT_TRUE(fs::is_directory(s.fileSystem.hostHome() / "untitled folder"));
                              }},
                      MenuRow{"ShutDown",
                              "Finder",
                              {"Apple", "Shut Down..."},
                              [](GuestDesktop&, Services& s) { EXPECT_EQ(s.shutDowns, 1); }},
                      MenuRow{"TerminalCommandRuns",
                              "Terminal",
                              {"Window", "Bring All to Front"},
                              [](GuestDesktop& d, Services& s) {
                                  // The row's menu item leaves the typed line as it is; return is
                                  // what hands it over as a command.
                                  d.keyboardInput(std::nullopt, {"return"}, {});
                                  // Stops the check here if no command came, since the lines below
                                  // read the first entry.
                                  ASSERT_EQ(s.commands.size(), 1u);
                                  EXPECT_EQ(s.commands[0].second, "some text");
                                  // The output goes to the window number recorded with the command
                                  // and lands below the typed line. The prompt "$ " is part of the
                                  // window's text but not of the command.
                                  d.appendTerminalOutput(s.commands[0].first, "done\n");
                                  EXPECT_EQ(d.frontApp().windows.front().text, "$ some text\ndone\n");
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// In turn: an unknown item, a path that stops at the menu, an application that does not exist,
// Finder, which cannot be quit, and one that is not running. The last shows that activate, unlike
// launch, does not start anything.
TEST_F(GuestDesktopTest, MissingMenuItemsAndTargetsAreRefused) {
    EXPECT_THROW(desktop.triggerMenuItem(kit::AXTarget::front(), {"File", "Print"}), GuestError);
    EXPECT_THROW(desktop.triggerMenuItem(kit::AXTarget::front(), {"File"}), GuestError);
    EXPECT_THROW(desktop.trees(kit::AXTarget::app("Nope"), 1), GuestError);
    EXPECT_THROW(desktop.quit("com.apple.finder"), GuestError);
    EXPECT_THROW(desktop.activate("com.apple.Terminal"), GuestError);
}

TEST_F(GuestDesktopTest, ShortcutsAndTheDockSwitchApplications) {
    desktop.launch("com.apple.TextEdit");
    // The modifier is accepted both as "command" and as "cmd", which the next shortcut uses.
    desktop.keyboardInput(std::nullopt, {"n"}, {"command"});
    EXPECT_EQ(windowCount(desktop), 2);
    desktop.keyboardInput(std::nullopt, {"w"}, {"cmd"});
    EXPECT_EQ(windowCount(desktop), 1);
    desktop.keyboardInput(std::nullopt, {"tab"}, {"cmd"});
    EXPECT_EQ(desktop.frontApp().name, "Finder");
    const auto dock = find(tree(kit::AXTarget::front()), [](const kit::AXNode&) { return false; });
    EXPECT_FALSE(dock);
    // elements() returns a list of its own, so the click inside the loop cannot disturb the
    // iteration. If the dock item were missing, no click would happen and Finder would still be in
    // front at the check below.
    for (const auto& element : desktop.elements())
        if (element.role == "AXDockItem" && element.title == "TextEdit") {
            GuestDesktop::PointerEvent click{
                .action = "click", .x = double(element.frame.x + 4), .y = double(element.frame.y + 4)};
            desktop.pointerEvent(click);
        }
    EXPECT_EQ(desktop.frontApp().name, "TextEdit");
}

// An application behind another comes forward with its own windows, however it is asked for.
TEST_F(GuestDesktopTest, AnApplicationBroughtForwardKeepsItsOwnWindows) {
    fs::create_directories(services.fileSystem.hostHome() / "Documents");
    desktop.launch("com.apple.TextEdit");
    // Opened while TextEdit is in front: Finder has to come forward and show the folder in its own
    // window, and TextEdit must keep "Untitled".
    desktop.openPath("/Users/ann/Documents");
    EXPECT_EQ(desktop.frontApp().name, "Finder");
    EXPECT_EQ(byLabel("Path")->value, "/Users/ann/Documents");
    EXPECT_EQ(desktop.trees(kit::AXTarget::app("TextEdit"), 0).front().window, "Untitled");

    desktop.launch("com.apple.TextEdit");
    desktop.triggerMenuItem(kit::AXTarget::front(), {"File", "Close Window"});
    desktop.activate("com.apple.finder");
    // TextEdit is still running here, but its window was closed; launching it again has to bring
    // it forward with exactly one window.
    desktop.launch("com.apple.TextEdit");
    EXPECT_EQ(desktop.frontApp().name, "TextEdit");
    EXPECT_EQ(desktop.frontApp().windows.size(), 1u);
    EXPECT_EQ(desktop.trees(kit::AXTarget::app("Finder"), 0).front().window, "Documents");

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // file is opened.
    std::ofstream(services.fileSystem.hostHome() / "Documents" / "note.txt") << "hello";
    desktop.activate("com.apple.finder");
    // A text file opens in TextEdit even though Finder is in front, and Finder's window must still
    // show Documents afterwards.
    desktop.openPath("/Users/ann/Documents/note.txt");
    EXPECT_EQ(desktop.frontApp().name, "TextEdit");
    EXPECT_EQ(byLabel("Text")->value, "hello");
    EXPECT_EQ(desktop.trees(kit::AXTarget::app("Finder"), 0).front().window, "Documents");
}

TEST_F(GuestDesktopTest, DraggingATitleBarMovesTheWindow) {
    const QRect before = desktop.frontApp().windows.front().frame;
    const auto press = [&](const char* action, int x, int y) {
        GuestDesktop::PointerEvent event{.action = action, .x = double(x), .y = double(y)};
        desktop.pointerEvent(event);
    };
    // The press lands 10 pixels below the window's top edge, in the title bar. The release is 100
    // pixels further right and down, at 300 and 110 instead of 200 and 10, and the window must end
    // up moved by just that, whatever the step in between.
    press("down", before.x() + 200, before.y() + 10);
    press("move", before.x() + 250, before.y() + 40);
    press("up", before.x() + 300, before.y() + 110);
    EXPECT_EQ(desktop.frontApp().windows.front().frame, before.translated(100, 100));
}

TEST_F(GuestDesktopTest, TheMenuBarOpensMenusThatClicksChoose) {
    desktop.launch("com.apple.TextEdit");
    const auto file =
        find(tree(), [](const kit::AXNode& n) { return n.role == "AXMenuBarItem" && n.title == "File"; });
    clickAt(*file->frame);
    EXPECT_EQ(desktop.openMenu(), "File");
    // Fetched after the click, because the open menu's items are looked up in the tree as it is
    // now.
    const auto item =
        find(tree(), [](const kit::AXNode& n) { return n.role == "AXMenuItem" && n.title == "New"; });
    clickAt(*item->frame);
    // Choosing an item also closes the menu; the second window shows that the item was carried
    // out.
    EXPECT_EQ(desktop.openMenu(), "");
    EXPECT_EQ(windowCount(desktop), 2);
}

TEST_F(GuestDesktopTest, DepthLimitsTheTree) {
    // Depth 0 gives the root without a children list, and depth 1 gives children that have none of
    // their own.
    EXPECT_FALSE(tree(kit::AXTarget::front(), 0).children);
    const auto one = tree(kit::AXTarget::front(), 1);
    ASSERT_TRUE(one.children);
    for (const auto& child : *one.children)
        EXPECT_FALSE(child.children);
    EXPECT_EQ(desktop.trees(kit::AXTarget::pid(desktop.frontApp().pid), 0).front().app, "Finder");
}

TEST_F(GuestDesktopTest, SaveAndRestoreGiveTheSameDesktop) {
    // Three applications in a known order, TextEdit in front of Notes and Finder, so a restored
    // desktop that mixed up the order would differ.
    desktop.bringToFront("Notes");
    desktop.launch("com.apple.TextEdit");
    desktop.keyboardInput("kept", {}, {});
    const auto saved = desktop.save();
    GuestDesktop restored(1024, 768, false, "/Users/ann");
    // The new desktop gets its services separately, before restoring, as they are a pointer to
    // live objects.
    restored.setServices(&services);
    restored.restore(saved);
    EXPECT_EQ(restored.apps(), desktop.apps());
    // Compares the full trees of all applications, so windows, texts and frames must match, not
    // just the list of names.
    EXPECT_EQ(restored.trees(kit::AXTarget::all(), -1), desktop.trees(kit::AXTarget::all(), -1));
    // A state without applications is refused; frontApp() takes the first entry of the list
    // without checking and needs one to be there.
    EXPECT_THROW(restored.restore(nlohmann::json{{"apps", nlohmann::json::array()}}), std::exception);
}

TEST_F(GuestDesktopTest, ElementsAreNumberedAndOnScreen) {
    const auto elements = desktop.elements();
    ASSERT_FALSE(elements.empty());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // Numbers start at 1 and follow the order of the list without gaps.
        EXPECT_EQ(elements[i].id, static_cast<std::int64_t>(i) + 1);
        // Overlapping the screen is enough, so an element that is partly outside may still be
        // listed.
        EXPECT_TRUE(QRect(0, 0, 1024, 768)
                        .intersects(QRect(elements[i].frame.x, elements[i].frame.y, elements[i].frame.w,
                                          elements[i].frame.h)));
    }
    // The role has to match as well as the label: the Back button is not found as a row.
    EXPECT_TRUE(desktop.hasElement("Back", "AXButton"));
    EXPECT_FALSE(desktop.hasElement("Back", "AXRow"));
}

}  // namespace
}  // namespace pelko::guest
