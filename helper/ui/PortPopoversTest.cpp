// The Ports popover and the Auto Port Forward popover: row texts, copy, remove or block, the
// list replaced while a row fades, the blocked section and the subtitle.
#include "helper/ui/PortForwardNotificationContentViewController.h"
#include "helper/ui/PortForwardPermissionContentViewController.h"
#include "helper/ui/PortRow.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/SystemSymbol.h"

#include <gtest/gtest.h>

#include <QLayout>

#include <QApplication>

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTest>
#include <QToolButton>

#include <chrono>

namespace pelko::helper {
namespace {

using namespace std::chrono_literals;
using Mapping = PortForwardNotificationContentViewController::Mapping;

// Acts as the delegate of both popovers and writes each call down as a short text, so one list
// comparison checks the kind, the port and the order of the calls. "block" comes from either
// popover, with the guest port in both cases.
struct ActionRecorder : PortForwardPermissionContentViewControllerDelegate,
                        PortForwardNotificationContentViewControllerDelegate {
    QStringList actions;
    // Lets a test answer from inside the delegate call, while the popover is still handling the
    // click.
    std::function<void()> onReport;
    void report(const QString& action) {
        actions << action;
        // Calling an empty std::function would throw.
        if (onReport)
            onReport();
    }
    void contentViewControllerDidToggleAutoPortMap(PortForwardPermissionContentViewController*,
                                                   bool on) override {
        report(on ? "auto on" : "auto off");
    }
    void contentViewControllerDidRemovePortForward(PortForwardPermissionContentViewController*,
                                                   std::uint16_t hostPort) override {
        report(QStringLiteral("remove %1").arg(hostPort));
    }
    void contentViewControllerDidBlockPort(PortForwardPermissionContentViewController*,
                                           std::uint16_t guestPort) override {
        report(QStringLiteral("block %1").arg(guestPort));
    }
    void contentViewControllerDidUnblockPort(PortForwardPermissionContentViewController*,
                                             std::uint16_t guestPort) override {
        report(QStringLiteral("unblock %1").arg(guestPort));
    }
    void contentViewControllerDidUnblockAll(PortForwardPermissionContentViewController*) override {
        report("unblock all");
    }
    void contentViewControllerDidRequestEdit(PortForwardPermissionContentViewController*) override {
        report("edit");
    }
    void notificationContentViewController(PortForwardNotificationContentViewController*,
                                           std::uint16_t guestPort) override {
        report(QStringLiteral("block %1").arg(guestPort));
    }
    void notificationContentViewControllerDidRequestClose(PortForwardNotificationContentViewController*) override {
        report("close");
    }
};

// Takes the host port first, the reverse of Mapping, which starts with the guest port.
PortForwardEntry entry(std::uint16_t host, std::uint16_t guest, bool automatic,
                       std::optional<std::string> process = {}) {
    PortForwardEntry e;
    e.hostPort = host;
    e.guestPort = guest;
    e.enabled = true;
    e.isAutoMapped = automatic;
    e.processName = std::move(process);
    return e;
}

// Collects the label text of the rows that exist at this moment, including one that is still
// fading out. It reads text() and not displayedText(), which may be shortened to fit the width.
QStringList rowTexts(const QWidget& content) {
    QStringList texts;
    for (auto* row : content.findChildren<PortRow*>())
        texts << row->findChild<platform::ElidingLabel*>("portRow.label")->text();
    return texts;
}

// One case for PortRow::text(): the ports and process name going in, and the text expected. `name`
// becomes the suffix of the test's name.
struct RowTextRow {
    const char* name;
    std::uint16_t host;
    std::uint16_t guest;
    std::optional<QString> process;
    QString text;
};

class PortRowTextTest : public ::testing::TestWithParam<RowTextRow> {};

TEST_P(PortRowTextTest, NamesTheProcessAndThePorts) {
    const auto& row = GetParam();
    // The function is static, so its wording is checked without building a row.
    EXPECT_EQ(PortRow::text(row.host, row.guest, row.process), row.text);
}

// An empty name and a missing one both leave the bare ports, with no space in front. A line break
// inside a name turns into U+FFFD, so the row stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortRowTextTest,
    ::testing::Values(
        RowTextRow{"WithProcess", 3000, 3000, QStringLiteral("node"), QStringLiteral("node 3000→3000")},
        RowTextRow{"EmptyProcess", 3000, 3000, QString(), QStringLiteral("3000→3000")},
        RowTextRow{"NoProcess", 8080, 80, std::nullopt, QStringLiteral("8080→80")},
        RowTextRow{"ProcessWithLineBreak", 1, 2, QStringLiteral("a\nb"), QStringLiteral("a\uFFFDb 1→2")}),
    [](const auto& info) { return std::string(info.param.name); });

// In both popovers' fixed widths a long process name gives way; the ports always show whole.
TEST(PortRow, ALongProcessNameGivesWayAndThePortsShowWhole) {
    // Too long to fit beside the ports in either popover, 300 and 280 wide, so the label has to
    // shorten it.
    const std::string name = "pelkovm-guest-with-a-very-long-program-name";
    PortForwardPermissionContentViewController ports;
    ports.updateEntries({entry(39859, 39859, true, name)});
    PortForwardNotificationContentViewController notice;
    notice.setPortMappings({Mapping{39859, 39859, QString::fromStdString(name)}});
    for (QWidget* content : std::initializer_list<QWidget*>{&ports, &notice}) {
        // What the label displays depends on its final width, which is settled by showing the
        // popover, activating its layout and handling the pending events.
        content->show();
        content->layout()->activate();
        QApplication::processEvents();
        auto* label = content->findChild<platform::ElidingLabel*>("portRow.label");
        ASSERT_NE(label, nullptr);
        const QString shown = label->displayedText();
        EXPECT_TRUE(shown.endsWith(QStringLiteral(" 39859\u219239859"))) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("pe"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        // The shortened text must also fit its label, or painting would still clip it.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
        content->hide();
    }
}

// Both popovers' rows copy the same way.
TEST(PortRow, CopyPutsTheLocalAddressOnTheClipboardAndShowsTheCheckmarkForAMoment) {
    PortForwardPermissionContentViewController ports;
    ports.updateEntries({entry(8080, 80, false)});
    PortForwardNotificationContentViewController notice;
    // Guest port 3000 is reached through host port 3001, so the address expected below shows that
    // the host port is the one copied.
    notice.setPortMappings({Mapping{3000, 3001, QStringLiteral("node")}});
    for (QWidget* content : std::initializer_list<QWidget*>{&ports, &notice}) {
        auto* copy = content->findChild<QToolButton*>("portRow.copyButton");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(platform::SystemSymbol::nameOf(copy), QStringLiteral("doc.on.clipboard"));
        copy->click();
        // A second click while the checkmark is showing must not leave it there for good; the wait
        // below still expects the clipboard symbol to return.
        copy->click();
        const std::string expected = content == &ports ? "http://localhost:8080" : "http://localhost:3001";
        EXPECT_EQ(platform::Pasteboard::general().string(), expected);
        EXPECT_EQ(platform::SystemSymbol::nameOf(copy), QStringLiteral("checkmark"));
        EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copied"));
        // The symbol changes back later, from the event loop, so the test has to keep the loop
        // running.
        EXPECT_TRUE(pelko::testing::runMainLoopUntil(
            [&] { return platform::SystemSymbol::nameOf(copy) == QStringLiteral("doc.on.clipboard"); }));
        // The accessible name changes with the symbol, so a screen reader is told the same as the
        // eye.
        EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copy URL"));
    }
}

TEST(PortsPopover, ShowsTheForwardsOrSaysThereAreNone) {
    PortForwardPermissionContentViewController content;
    EXPECT_EQ(content.dismissBehavior(), PopoverDismissBehavior::semiTransient);
    EXPECT_EQ(content.preferredToolbarAnchor(), QStringLiteral("portForwards"));
    EXPECT_FALSE(content.handleEnterKey());
    EXPECT_FALSE(content.handleEscapeKey());
    EXPECT_EQ(content.minimumWidth(), 300);
    EXPECT_EQ(content.maximumWidth(), 300);
    auto* place = content.findChild<QScrollArea*>("portForwardPermission.list")->parentWidget();
    // A layout set on a widget is also its child object, which is why findChild() can reach it.
    auto* stack = place->findChild<QStackedLayout*>();
    auto* empty = content.findChild<QLabel*>("portForwardPermission.empty");
    EXPECT_EQ(empty->text(), QStringLiteral("No active port forwards"));
    // Nothing has been pushed yet: the rebuild at the end of the constructor has already chosen
    // the empty text.
    EXPECT_EQ(stack->currentWidget(), empty);
    // minimumListHeight, to which the height of a list without rows is raised.
    EXPECT_EQ(place->height(), 24);

    content.updateEntries({entry(3000, 3000, true, "node"), entry(8080, 80, false)});
    EXPECT_EQ(stack->currentWidget()->objectName(), QStringLiteral("portForwardPermission.list"));
    EXPECT_EQ(rowTexts(content), (QStringList{"node 3000→3000", "8080→80"}));
    const int twoRows = place->height();
    EXPECT_GT(twoRows, 24);

    // Twenty rows need more than maximumListHeight, so the place stops growing at 200. All twenty
    // still exist and are reached by scrolling.
    std::vector<PortForwardEntry> many;
    for (std::uint16_t port = 1; port <= 20; ++port)
        many.push_back(entry(port, port, false));
    content.updateEntries(many);
    EXPECT_EQ(place->height(), 200);
    EXPECT_EQ(rowTexts(content).size(), 20);
}

// One entry to remove and the text the recorder should hold after the click.
struct RemoveRow {
    const char* name;
    PortForwardEntry entry;
    const char* report;
};

class PortsPopoverRemoveTest : public ::testing::TestWithParam<RemoveRow> {};

TEST_P(PortsPopoverRemoveTest, AManualRowIsRemovedByHostPortAndAnAutomaticOneBlockedByGuestPort) {
    PortForwardPermissionContentViewController content;
    // Even with no fade time the row leaves in a later turn of the event loop, so the checks
    // straight after the click see the state in between.
    content.setRowRemovalFadeDuration(0ms);
    ActionRecorder recorder;
    content.setDelegate(&recorder);
    content.updateEntries({GetParam().entry});
    auto* remove = content.findChild<QToolButton*>("portRow.removeButton");
    EXPECT_EQ(platform::SystemSymbol::nameOf(remove), QStringLiteral("xmark.octagon"));
    remove->click();
    // The report is made within the click itself, while the row is still there. By then the entry
    // is already out of entries(), as the next check shows.
    EXPECT_EQ(recorder.actions, QStringList{QString::fromLatin1(GetParam().report)});
    EXPECT_TRUE(content.entries().empty());
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return content.findChildren<PortRow*>().isEmpty(); }));
    // Once the last row has gone, the place shared with the list shows the empty text again.
    EXPECT_EQ(content.findChild<QLabel*>("portForwardPermission.empty"),
              content.findChild<QStackedLayout*>()->currentWidget());
}

// The automatic entry has different host and guest ports, so reporting 3001 in place of 3000 would
// fail the test.
INSTANTIATE_TEST_SUITE_P(Rows, PortsPopoverRemoveTest,
                         ::testing::Values(RemoveRow{"Manual", entry(8080, 80, false), "remove 8080"},
                                           RemoveRow{"Automatic", entry(3001, 3000, true), "block 3000"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortsPopover, AListPushedDuringTheFadeIsAppliedOnceAfterIt) {
    PortForwardPermissionContentViewController content;
    content.setRowRemovalFadeDuration(0ms);
    ActionRecorder recorder;
    content.setDelegate(&recorder);
    content.updateEntries({entry(1000, 1000, false), entry(2000, 2000, false)});
    // The controller answers a removal at once with its fresh list, as the helper does.
    recorder.onReport = [&] { content.updateEntries({entry(2000, 2000, false), entry(3000, 3000, false)}); };
    // The first button belongs to 1000. Its click sets off the removal, the report and the answer
    // with the new list, one inside the other.
    content.findChildren<QToolButton*>("portRow.removeButton").first()->click();
    // entries() already holds 2000 and 3000 here, but the rows on screen are still the old ones.
    EXPECT_EQ(rowTexts(content), (QStringList{"1000→1000", "2000→2000"})) << "nothing rebuilt under the fade";
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] {
        return rowTexts(content) == QStringList{"2000→2000", "3000→3000"};
    }));
    // Both new entries are kept: 1000 was erased before the answer came, so the removal takes
    // nothing from the new list.
    EXPECT_EQ(content.entries().size(), 2u);
}

TEST(PortsPopover, ReportsTheCheckboxTheUnblocksAndTheEditor) {
    PortForwardPermissionContentViewController content;
    ActionRecorder recorder;
    content.setDelegate(&recorder);
    auto* checkbox = content.findChild<QCheckBox*>("portForwardPermission.autoPortMap");
    EXPECT_EQ(checkbox->text(), QStringLiteral("Auto Port Map"));
    // The pushed state ticks the box without a report; the list checked at the end starts with
    // "auto off", which comes from the click.
    content.updateAutoPortMapEnabled(true);
    EXPECT_TRUE(checkbox->isChecked());
    checkbox->click();
    // The click changes the popover's own state at once, without waiting for an update from
    // outside.
    EXPECT_FALSE(content.autoPortMapEnabled());

    auto* section = content.findChild<QWidget*>("portForwardPermission.blocked");
    EXPECT_TRUE(section->isHidden());
    // All three are listed, but only "localhost:5432" ends in a port, so a single "Unblock" button
    // is expected.
    content.updateBlockedDescriptions({"localhost:5432", "localhost:", "no digits"});
    EXPECT_FALSE(section->isHidden());
    const auto unblocks = content.findChildren<QToolButton*>("portForwardPermission.unblock");
    ASSERT_EQ(unblocks.size(), 1);
    EXPECT_EQ(unblocks.first()->text(), QStringLiteral("Unblock"));
    unblocks.first()->click();
    content.findChild<QToolButton*>("portForwardPermission.unblockAll")->click();
    auto* add = content.findChild<QToolButton*>("portForwardPermission.addButton");
    EXPECT_EQ(add->text(), QStringLiteral("Add Port Forward…"));
    add->click();
    // One report for each click, in the order of the clicks.
    EXPECT_EQ(recorder.actions, (QStringList{"auto off", "unblock 5432", "unblock all", "edit"}));

    // An empty list hides the whole section, with its title and "Unblock All".
    content.updateBlockedDescriptions({});
    EXPECT_TRUE(section->isHidden());
}

// One description and the port expected from it; nullopt stands for a row that gets no "Unblock"
// button.
struct BlockedPortRow {
    const char* name;
    QString description;
    std::optional<std::uint16_t> port;
};

class BlockedPortTest : public ::testing::TestWithParam<BlockedPortRow> {};

TEST_P(BlockedPortTest, IsTheLastPartAsAPort) {
    EXPECT_EQ(PortForwardPermissionContentViewController::blockedPort(GetParam().description),
              GetParam().port);
}

// 65536 is one more than 16 bits can hold and must give no port instead of wrapping round to 0. In
// "localhost:80::" the empty parts after the last colons are skipped, which leaves 80 as the last
// one.
INSTANTIATE_TEST_SUITE_P(Rows, BlockedPortTest,
                         ::testing::Values(BlockedPortRow{"Localhost", "localhost:5432", 5432},
                                           BlockedPortRow{"TrailingColons", "localhost:80::", 80},
                                           BlockedPortRow{"NoPort", "localhost:", std::nullopt},
                                           BlockedPortRow{"NoDigits", "no digits", std::nullopt},
                                           BlockedPortRow{"TooLarge", "localhost:65536", std::nullopt},
                                           BlockedPortRow{"Empty", "", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutoPortForwardPopover, ListsTheMappingsAndCountsThem) {
    PortForwardNotificationContentViewController content;
    EXPECT_EQ(content.dismissBehavior(), PopoverDismissBehavior::semiTransient);
    EXPECT_EQ(content.preferredToolbarAnchor(), QStringLiteral("portForwards"));
    EXPECT_FALSE(content.handleEnterKey());
    EXPECT_FALSE(content.handleEscapeKey());
    EXPECT_EQ(content.minimumWidth(), 280);
    EXPECT_EQ(content.maximumWidth(), 280);
    auto* subtitle = content.findChild<QLabel*>("portForwardNotification.subtitle");

    content.setPortMappings({Mapping{8080, 8080, QStringLiteral("node")}});
    // The subtitle uses the singular for exactly one port; the counts 2, 3 and 0 in these tests
    // take the plural.
    EXPECT_EQ(subtitle->text(), QStringLiteral("Forwarded 1 port"));
    content.setPortMappings({Mapping{8080, 8080, QStringLiteral("node")}, Mapping{3000, 3001, QString()}});
    EXPECT_EQ(subtitle->text(), QStringLiteral("Forwarded 2 ports"));
    // The row puts the host port first, so guest 3000 on host 3001 reads 3001→3000. The empty
    // process name leaves no trace.
    EXPECT_EQ(rowTexts(content), (QStringList{"node 8080→8080", "3001→3000"}));

    // A mapping is known by its guest port: 3000 is already listed, so this one is dropped and the
    // row keeps host port 3001.
    content.addPortMappings({Mapping{3000, 4000, std::nullopt}});
    EXPECT_EQ(rowTexts(content).size(), 2) << "a listed guest port adds nothing";
    // A mixed batch: 5000 is new and goes to the end, while the repeated 3000 is skipped without
    // holding the other back.
    content.addPortMappings({Mapping{5000, 5000, std::nullopt}, Mapping{3000, 3002, std::nullopt}});
    EXPECT_EQ(rowTexts(content), (QStringList{"node 8080→8080", "3001→3000", "5000→5000"}));
    EXPECT_EQ(subtitle->text(), QStringLiteral("Forwarded 3 ports"));
}

TEST(AutoPortForwardPopover, BlockingReportsTheGuestPortAndCountsAfterTheFade) {
    PortForwardNotificationContentViewController content;
    content.setRowRemovalFadeDuration(0ms);
    ActionRecorder recorder;
    content.setDelegate(&recorder);
    content.setPortMappings({Mapping{3000, 3001, std::nullopt}});
    auto* subtitle = content.findChild<QLabel*>("portForwardNotification.subtitle");
    // The answer arrives from inside the block report, so the new list has to wait until the
    // blocked row has gone.
    recorder.onReport = [&] { content.setPortMappings({Mapping{4000, 4000, std::nullopt}}); };
    content.findChild<QToolButton*>("portRow.removeButton")->click();
    EXPECT_EQ(recorder.actions, QStringList{"block 3000"});
    EXPECT_EQ(subtitle->text(), QStringLiteral("Forwarded 1 port")) << "the count changes after the fade";
    // The old row is still in place right after the click; 4000 appears once the event loop has
    // run.
    EXPECT_EQ(rowTexts(content), QStringList{"3001→3000"});
    EXPECT_TRUE(
        pelko::testing::runMainLoopUntil([&] { return rowTexts(content) == QStringList{"4000→4000"}; }));
    EXPECT_EQ(subtitle->text(), QStringLiteral("Forwarded 1 port"));

    // With no answer this time, the popover has to come down to zero rows by itself.
    recorder.onReport = nullptr;
    content.findChild<QToolButton*>("portRow.removeButton")->click();
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return rowTexts(content).isEmpty(); }));
    EXPECT_EQ(subtitle->text(), QStringLiteral("Forwarded 0 ports"));
}

// The guest names a listening program in a report after the one that listed its port: the name
// reaches the rows already shown, and a row blocked meanwhile stays gone.
TEST(AutoPortForwardPopover, ANameThatComesLaterReachesItsRow) {
    PortForwardNotificationContentViewController content;
    content.setRowRemovalFadeDuration(0ms);
    content.setPortMappings({Mapping{3000, 3001, std::nullopt}, Mapping{5000, 5000, std::nullopt}});
    // Names are matched by guest port: "node" reaches the row 3001→3000, while 7000 has no row and
    // must not create one.
    content.setProcessNames({{3000, QStringLiteral("node")}, {7000, QStringLiteral("other")}});
    EXPECT_EQ(rowTexts(content), (QStringList{"node 3001→3000", "5000→5000"}));

    content.show();
    // The second button belongs to the row for port 5000.
    auto* block = content.findChildren<QToolButton*>("portRow.removeButton").at(1);
    // Goes through the button's own mouse handling, press and release, where the other tests call
    // click().
    QTest::mousePress(block, Qt::LeftButton);
    QTest::mouseRelease(block, Qt::LeftButton);
    // Arrives while the row for 5000 is on its way out: "redis" must not bring that row back, and
    // the remaining row has to change from "node" to "deno".
    content.setProcessNames({{3000, QStringLiteral("deno")}, {5000, QStringLiteral("redis")}});
    EXPECT_TRUE(
        pelko::testing::runMainLoopUntil([&] { return rowTexts(content) == QStringList{"deno 3001→3000"}; }));
    // The blocked mapping has left the data as well as the screen, and the subtitle counts just
    // the one that remains.
    EXPECT_EQ(content.mappings().size(), 1u);
    EXPECT_EQ(content.findChild<QLabel*>("portForwardNotification.subtitle")->text(),
              QStringLiteral("Forwarded 1 port"));
}

}  // namespace
}  // namespace pelko::helper
