/*
 * Drives the library row through its real widgets: a test adds a VM to a fixture library, builds a
 * row for it, finds the child widgets by object name, then clicks, types or sends events. The
 * row's actions are lambdas that write to a Calls record, which is where a test reads what the row
 * asked for. The icon box is tested on its own against a file in the bundle, and its decoding in
 * the shared cache is awaited through a signal.
 */
#include "app/library/VMRowView.h"

#include "app/library/LibraryTestSupport.h"
#include "app/library/VMIconCache.h"
#include "app/library/VMRowIconView.h"
#include "platform/widgets/ElidingLabel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <filesystem>

namespace pelko::app {
namespace {

using testing::LibraryFixture;

// The lambdas of makeRow hold a reference to this record, so it must be declared before the row
// and outlive it.
struct Calls {
    int play = 0;
    int install = 0;
    int cancel = 0;
    QStringList commits;
};

// Sets the actions these tests trigger; the others keep their defaults, so a test that uses
// another command has to set it here first.
std::unique_ptr<VMRowView> makeRow(const App2VM& vm, App2VMStore& store, Calls& calls) {
    VMActions actions;
    actions.play = [&calls] { ++calls.play; };
    actions.requestInstall = [&calls] { ++calls.install; };
    RenameActions rename{
        .commitRename = [&calls](const QString& name) { calls.commits << name; },
        .cancelRename = [&calls] { ++calls.cancel; },
    };
    return std::make_unique<VMRowView>(vm, actions, rename, store);
}

TEST(VMRowView, OnlyExactlyRunningIsGreen) {
    struct Case {
        const char* status;
        bool green;
    };
    // Letter case does not matter, but any further text does: the status with a PID after
    // "Running" keeps the secondary colour.
    const Case cases[] = {
        {"Running", true},         {"running", true},    {"Running (managed by app, PID 42)", false},
        {"Starting\u2026", false}, {"Suspended", false}, {"Stopped", false},
        {"Not Installed", false},
    };
    LibraryFixture fixture;
    App2VM vm = fixture.addVM("Alpha");
    Calls calls;
    vm.status = QStringLiteral("Stopped");
    const auto stopped = makeRow(vm, fixture.store(), calls);
    // The reference colour is read from a stopped row rather than written down, so the test holds
    // under any palette.
    const QColor secondary = stopped->findChild<QLabel*>("vmRow.status")->palette().color(QPalette::Text);
    for (const auto& c : cases) {
        vm.status = QString::fromUtf8(c.status);
        // The rule is checked by itself here and again below through the label's palette, so a row
        // that ignores the rule fails too.
        EXPECT_EQ(VMRowView::showsRunningColour(vm.status), c.green) << c.status;
        const auto row = makeRow(vm, fixture.store(), calls);
        const auto* status = row->findChild<QLabel*>("vmRow.status");
        EXPECT_EQ(status->text(), vm.status);
        EXPECT_EQ(status->palette().color(QPalette::Text) != secondary, c.green) << c.status;
    }
}

TEST(VMRowView, ShowsEitherThePlayButtonOrInstall) {
    LibraryFixture fixture;
    for (const bool installed : {true, false}) {
        Calls calls;
        const auto vm = fixture.addVM(installed ? "Installed" : "Empty", installed);
        const auto row = makeRow(vm, fixture.store(), calls);
        auto* play = row->findChild<QToolButton*>("vmRow.playButton");
        auto* install = row->findChild<QPushButton*>("vmRow.installButton");
        // The button that does not apply is not created at all, rather than hidden. The assertions
        // stop the test here, because the click below would otherwise go through a null pointer.
        ASSERT_EQ(play != nullptr, installed);
        ASSERT_EQ(install != nullptr, !installed);
        EXPECT_NE(row->findChild<QToolButton*>("vmRow.ellipsisMenu"), nullptr);
        (installed ? static_cast<QAbstractButton*>(play) : install)->click();
        EXPECT_EQ(calls.play, installed ? 1 : 0);
        EXPECT_EQ(calls.install, installed ? 0 : 1);
    }
}

TEST(VMRowView, ReturnCommitsATrimmedChangedNameAndCancelsOtherwise) {
    struct Case {
        QString typed;
        // Empty when Return must cancel instead: the name is blank after trimming, or the same as
        // before.
        std::optional<QString> committed;  // none: cancelled
    };
    // "alpha" differs from "Alpha" only in case and still counts as a change. The second case ends
    // in a no-break space and an em space, which are trimmed like ordinary blanks.
    const Case cases[] = {
        {QStringLiteral(" Beta "), QStringLiteral("Beta")},
        {QStringLiteral("\tBeta\u00a0\u2003"), QStringLiteral("Beta")},
        {QStringLiteral("alpha"), QStringLiteral("alpha")},
        {QStringLiteral("Alpha"), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QString(), std::nullopt},
    };
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    for (const auto& c : cases) {
        Calls calls;
        const auto row = makeRow(vm, fixture.store(), calls);
        // A child widget counts as visible only when its window is shown, which the check of the
        // field below relies on.
        row->show();
        row->setRenaming(true);
        auto* field = row->findChild<QLineEdit*>("vmRow.nameField");
        ASSERT_TRUE(field->isVisible());
        EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
        field->setText(c.typed);
        QTest::keyClick(field, Qt::Key_Return);
        if (c.committed) {
            // Comparing the whole list proves both the text and that Return committed exactly
            // once.
            EXPECT_EQ(calls.commits, QStringList{*c.committed}) << c.typed.toStdString();
            EXPECT_EQ(calls.cancel, 0);
        } else {
            EXPECT_TRUE(calls.commits.isEmpty()) << c.typed.toStdString();
            EXPECT_EQ(calls.cancel, 1) << c.typed.toStdString();
        }
    }
}

TEST(VMRowView, EscapeAndFocusLossCancelAndTheFieldReopensWithTheName) {
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    Calls calls;
    const auto row = makeRow(vm, fixture.store(), calls);
    QLineEdit elsewhere;
    row->show();
    elsewhere.show();
    row->activateWindow();
    row->setRenaming(true);
    auto* field = row->findChild<QLineEdit*>("vmRow.nameField");
    field->setText(QStringLiteral("Typed"));
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(calls.cancel, 1);
    // The cancel lambda only counts, so the test ends the renaming itself before it opens the
    // field again.
    row->setRenaming(false);

    row->setRenaming(true);
    // The abandoned "Typed" must not come back: each opening starts from the VM's name.
    EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
    field->setText(QStringLiteral("Typed"));
    // The event is sent straight to the field, so the result does not depend on the window system
    // really moving the focus.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::MouseFocusReason);
    QApplication::sendEvent(field, &focusOut);
    // The count runs on from Escape: one there and one here. A total of 2 also shows that closing
    // the field with setRenaming(false) did not cancel a second time.
    EXPECT_EQ(calls.cancel, 2);
    EXPECT_TRUE(calls.commits.isEmpty());
}

// Whether the box shows a picture once the file just written has been decoded; none when it
// was never decoded.
std::optional<bool> showsPictureWhenDecoded(const VMRowIconView& icon) {
    // The spy has to exist before the picture is asked for, or a signal sent early would be
    // missed.
    QSignalSpy decoded(&VMIconCache::shared(), &VMIconCache::decoded);
    // This call only sets off the decoding; its answer is dropped because the new file has not
    // been read yet.
    icon.showsPicture();
    if (!decoded.wait(30000))
        return std::nullopt;
    return icon.showsPicture();
}

TEST(VMRowView, ShowsTheBundlesPictureUntilItIsDeleted) {
    LibraryFixture fixture;
    const auto vm = fixture.addVM("Alpha");
    VMRowIconView icon(vm.bundlePath);
    EXPECT_FALSE(icon.showsPicture());
    QImage picture(300, 200, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    const QString file = vm.bundlePath + "/icon.png";
    ASSERT_TRUE(picture.save(file));
    EXPECT_EQ(showsPictureWhenDecoded(icon), true);
    // A file that is not a picture shows the symbol, as no file does.
    ASSERT_TRUE(QFile::remove(file));
    // Removal shows at once, with no decoding to wait for.
    EXPECT_FALSE(icon.showsPicture());
    kit::testing::writeText(file.toStdString(), "not a picture");
    // A file that cannot be decoded still has to send the signal. Without it the helper returns no
    // value, which is not equal to false, so the test fails rather than passing by timeout.
    EXPECT_EQ(showsPictureWhenDecoded(icon), false);
}

}  // namespace
}  // namespace pelko::app

namespace pelko::app {
namespace {

// A name from before names were checked is shown with its line breaks and direction overrides
// made visible, never acted on.
TEST(VMRowView, ANameWithControlOrDirectionCharactersIsShownPlain) {
    // Each line break or direction character becomes one U+FFFD, while the Hebrew letters of the
    // last case stay, since right-to-left text by itself is no control character.
    const struct {
        QString name;
        QString shown;
    } cases[] = {
        {QStringLiteral("exe.\u202Egnp"), QStringLiteral("exe.\uFFFDgnp")},
        {QStringLiteral("Two\nLines"), QStringLiteral("Two\uFFFDLines")},
        {QStringLiteral("\u2066Dev\u2069"), QStringLiteral("\uFFFDDev\uFFFD")},
        {QStringLiteral("Plain \u05E9\u05DC\u05D5\u05DD"), QStringLiteral("Plain \u05E9\u05DC\u05D5\u05DD")},
    };
    LibraryFixture fixture;
    Calls calls;
    for (const auto& c : cases) {
        App2VM vm = fixture.addVM("Alpha");
        // The name is set on the returned copy, so the fixture still adds the VM as "Alpha" and
        // only the row sees the odd name.
        vm.name = c.name;
        const auto row = makeRow(vm, fixture.store(), calls);
        EXPECT_EQ(row->findChild<platform::ElidingLabel*>("vmRow.name")->text(), c.shown)
            << c.name.toStdString();
    }
}

}  // namespace
}  // namespace pelko::app
