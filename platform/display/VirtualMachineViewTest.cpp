// The display view against a real guest: it shows the guest's screen, a screenshot of the view is
// that screen, and keys and clicks on the view change what the guest does.
#include "platform/display/VirtualMachineView.h"

#include "platform/testing/MainLoop.h"
#include "platform/virt/RunningMachineTestSupport.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <cstdlib>
#include <future>

namespace pelko::platform {
namespace {

using testing::failureOf;

class VirtualMachineViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        m_machine = std::make_shared<VirtualMachine>(
            testing::makeInstalledConfiguration(m_folder.path().toStdString()),
            DispatchQueue::makeSerial("test.view"));
        ASSERT_EQ(
            failureOf(testing::onQueue(
                *m_machine, [](VirtualMachine& m, Completion<void> done) { m.start(std::move(done)); })),
            "");
        // The configured display is 640 by 480: a view of that size shows it pixel for pixel.
        m_view.resize(640, 480);
        m_view.setVirtualMachine(m_machine);
        m_view.show();
        ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_view.guestScreen().isNull(); }));
    }

    void TearDown() override {
        m_view.setVirtualMachine(nullptr);
        testing::onQueue(*m_machine,
                         [](VirtualMachine& m, Completion<void> done) { m.stop(std::move(done)); });
        m_machine.reset();
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{});
    }

    bool guestAnswers(const std::string& path, const std::string& needle, bool present) {
        return pelko::testing::runMainLoopUntil([&] {
            return (testing::agentRequest(*m_machine, "GET", path).find(needle) != std::string::npos) ==
                   present;
        });
    }

    QTemporaryDir m_folder;
    std::shared_ptr<VirtualMachine> m_machine;
    VirtualMachineView m_view;
};

TEST_F(VirtualMachineViewTest, StartsWithTheFrameworksSettings) {
    const VirtualMachineView view;
    EXPECT_EQ(view.virtualMachine(), nullptr);
    EXPECT_TRUE(view.capturesSystemKeys());
    EXPECT_FALSE(view.automaticallyReconfiguresDisplay());
    EXPECT_TRUE(view.guestScreen().isNull());
}

TEST_F(VirtualMachineViewTest, AScreenshotOfTheViewIsTheGuestsScreen) {
    const QImage screen = m_view.guestScreen().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(screen.size(), QSize(640, 480));
    const QImage shot = m_view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shot, screen);

    // Without a machine the view shows nothing but black.
    m_view.setVirtualMachine(nullptr);
    const QImage empty = m_view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(m_view.guestScreen().isNull());
    EXPECT_EQ(empty.pixelColor(320, 240), QColor(Qt::black));
}

// A view that follows the display gives it its own shape once a resize has settled, so the
// screen fills the view without bands.
TEST_F(VirtualMachineViewTest, AViewThatFollowsTheDisplayGivesItItsShape) {
    m_view.setAutomaticallyReconfiguresDisplay(true);
    m_view.resize(640, 400);
    m_view.resize(640, 360);
    ASSERT_TRUE(
        pelko::testing::runMainLoopUntil([&] { return m_view.guestScreen().size() == QSize(640, 360); }));
    const QImage shot = m_view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shot, m_view.guestScreen().convertToFormat(QImage::Format_RGB32));
}

// The edges of the view's picture at mid height: black where the view shows a band.
bool bandAtTheSides(const QImage& shot) {
    const int middle = shot.height() / 2;
    return shot.pixelColor(0, middle) == Qt::black || shot.pixelColor(shot.width() - 1, middle) == Qt::black;
}

struct ReshapeRow {
    const char* name;
    QSize view;
    // The display the guest ends with: the view's shape, or its own when it refuses that one.
    QSize display;
};

void PrintTo(const ReshapeRow& row, std::ostream* out) {
    *out << row.name;
}

class VirtualMachineViewReshapeTest : public VirtualMachineViewTest,
                                      public ::testing::WithParamInterface<ReshapeRow> {};

// From a resize until the guest's answer shows, the last picture is drawn in the shape asked for,
// so no band shows; a guest that keeps its size is then shown in its own shape.
TEST_P(VirtualMachineViewReshapeTest, TheLastPictureTakesTheNewShapeUntilTheGuestAnswers) {
    const QImage before = m_view.guestScreen().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(bandAtTheSides(before)) << "the guest's screen has black edges";
    m_view.setAutomaticallyReconfiguresDisplay(true);
    m_view.resize(GetParam().view);
    ASSERT_EQ(m_view.size(), GetParam().view);
    EXPECT_FALSE(bandAtTheSides(m_view.grab().toImage()));

    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] {
        return m_view.guestScreen().size() == GetParam().display &&
               bandAtTheSides(m_view.grab().toImage()) == (GetParam().display != GetParam().view);
    })) << "the guest's screen is "
        << m_view.guestScreen().width() << "x" << m_view.guestScreen().height();
}

INSTANTIATE_TEST_SUITE_P(Rows, VirtualMachineViewReshapeTest,
                         ::testing::Values(ReshapeRow{"Taken", {640, 360}, {640, 360}},
                                           // Below the guest's smallest height of 240.
                                           ReshapeRow{"Refused", {640, 200}, {640, 480}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The display that follows an 800 by 501 view is 640 by 401, a shade flatter than the view:
// scaled to fit it would leave the last column black.
TEST_F(VirtualMachineViewTest, APictureInTheViewsShapeToThePixelReachesEveryEdge) {
    m_view.setAutomaticallyReconfiguresDisplay(true);
    m_view.resize(800, 501);
    ASSERT_TRUE(
        pelko::testing::runMainLoopUntil([&] { return m_view.guestScreen().size() == QSize(640, 401); }));
    EXPECT_FALSE(bandAtTheSides(m_view.grab().toImage()));
}

// How many pixels of two pictures of one size differ by more than smoothing can explain.
int differingPixels(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            if (std::abs(p.red() - q.red()) > 64 || std::abs(p.green() - q.green()) > 64 ||
                std::abs(p.blue() - q.blue()) > 64)
                ++count;
        }
    return count;
}

struct SmallViewRow {
    const char* name;
    QSize view;
    bool followsTheView;
    // The guest's display while the view shows it.
    QSize display;
};

void PrintTo(const SmallViewRow& row, std::ostream* out) {
    *out << row.name;
}

class VirtualMachineViewSmallTest : public VirtualMachineViewTest,
                                    public ::testing::WithParamInterface<SmallViewRow> {};

// A view smaller than the guest's display, as in a window fitted to a small screen, shows the
// whole screen scaled down (its bottom edge, where the guest's Dock is, included), never a part
// of it at full size.
TEST_P(VirtualMachineViewSmallTest, ShowsTheWholeScreenScaledDown) {
    const auto& row = GetParam();
    m_view.setAutomaticallyReconfiguresDisplay(row.followsTheView);
    m_view.resize(row.view);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return m_view.guestScreen().size() == row.display; }));
    const QImage shot = m_view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), row.view);
    const QImage whole = m_view.guestScreen()
                             .scaled(row.view, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGB32);
    EXPECT_LT(differingPixels(shot, whole), shot.width() * shot.height() / 50);
    const int bottom = row.view.height() - 1;
    const QImage bottomRows = shot.copy(0, bottom - 20, shot.width(), 20);
    EXPECT_LT(differingPixels(bottomRows, whole.copy(0, bottom - 20, whole.width(), 20)),
              bottomRows.width() * bottomRows.height() / 50);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VirtualMachineViewSmallTest,
    ::testing::Values(SmallViewRow{"HalfTheDisplay", {320, 240}, false, {640, 480}},
                      SmallViewRow{"FollowedByTheDisplay", {400, 250}, true, {640, 400}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VirtualMachineViewTest, AnUnchangedScreenIsNotDecodedAgain) {
    const GuestScreenCapture screen(m_machine);
    const auto capture = [&] {
        std::promise<QImage> frame;
        screen.capture([&](Result<QImage> result) { frame.set_value(result.value()); });
        return frame.get_future().get();
    };
    const QImage first = capture();
    EXPECT_EQ(capture().cacheKey(), first.cacheKey());
    // Typing in the guest's file manager opens a new folder's window: a new picture.
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_N, Qt::MetaModifier | Qt::ShiftModifier, "N");
        QCoreApplication::sendEvent(&m_view, &key);
    }
    ASSERT_TRUE(guestAnswers("/api/v1/fs?path=~", "untitled folder", true));
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return capture().cacheKey() != first.cacheKey(); }));
    EXPECT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return m_view.guestScreen().cacheKey() != first.cacheKey(); }));
}

TEST_F(VirtualMachineViewTest, KeysOnTheViewReachTheGuest) {
    // Command-Shift-N in the guest's file manager makes a new folder in the home folder.
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_N, Qt::MetaModifier | Qt::ShiftModifier, "N");
        QCoreApplication::sendEvent(&m_view, &key);
    }
    EXPECT_TRUE(guestAnswers("/api/v1/fs?path=~", "untitled folder", true));
}

TEST_F(VirtualMachineViewTest, ClicksOnTheViewReachTheGuest) {
    ASSERT_TRUE(guestAnswers("/api/v1/accessibility?depth=1", "AXWindow", true));
    // The front window's close button sits at (56, 74) of the guest's screen.
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, QPointF(56, 74), m_view.mapToGlobal(QPointF(56, 74)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_view, &click);
    }
    EXPECT_TRUE(guestAnswers("/api/v1/accessibility?depth=1", "AXWindow", false));
}

}  // namespace
}  // namespace pelko::platform
