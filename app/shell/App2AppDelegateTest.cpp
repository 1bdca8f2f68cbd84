/*
 * Drives the delegate with a store, a registry and bundles made in the fixture's folder, and
 * checks the log lines, the rows and the sessions that result. The registries get launch arguments
 * that make a start fail at once, so no helper is launched and a started VM shows up as an "Error"
 * row. Work passes through timers and queued reads, so the tests turn the main loop, wait for the
 * store's reads and turn the loop again before they check. Standard error is captured around the
 * steps whose log lines matter.
 */
#include "app/shell/App2AppDelegate.h"

#include "app/shell/ShellTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QTimer>

namespace pelko::app {
namespace {

using testing::ShellFixture;
using testing::text;

// The sample configuration with the installed flag off, for a bundle that must be listed but not
// started.
kit::VMStoredConfig notInstalled() {
    auto config = kit::testing::sampleConfig();
    config.installed = false;
    return config;
}

void settle() {
    // Work run by one zero timer can queue more work, so a single turn could end too early; three
    // turns leave room for such chains.
    for (int turn = 0; turn < 3; ++turn) {
        bool reached = false;
        QTimer::singleShot(0, [&] { reached = true; });
        pelko::testing::runMainLoopUntil([&] { return reached; });
    }
}

// Keeps the order of the log, so comparing with an expected list checks the sequence of events as
// well as their number.
QStringList linesWith(const std::string& output, const QString& prefix) {
    QStringList lines;
    for (const QString& line : QString::fromStdString(output).split('\n'))
        if (line.startsWith(prefix))
            lines << line;
    return lines;
}

// Every start fails at once with this message, so a started VM is easy to see.
const QStringList failingStarts{"PelkoVM", "--ui-testing", "--ui-testing-force-start-error", "Started"};

// Zulu is opened before Alpha so that the order of opening differs from the alphabetical one, and
// a launch in the wrong order would show.
TEST(App2AppDelegate, BundlesOpenedBeforeTheStoreWaitAndAreAddedAndStartedInOrder) {
    ShellFixture fixture;
    // The main bundle need not exist: the forced error ends a start before the helper is looked
    // for.
    App2VMSessionRegistry registry(
        RunSessionContext{.mainBundle = kit::MainBundle("/nonexistent"), .launchArguments = failingStarts});
    const auto zulu = fixture.folder().makeBundle("Zulu.PelkoVM");
    const auto alpha = fixture.folder().makeBundle("Alpha.PelkoVM");
    App2VMStore store(fixture.defaults(), registry, {}, fixture.folder().path());
    App2AppDelegate delegate;

    ::testing::internal::CaptureStderr();
    // No store is set yet, so both paths are queued and neither bundle is read.
    delegate.openFiles({text(zulu), text(alpha)});
    settle();
    EXPECT_TRUE(store.vms().empty()) << "nothing happens before the window hands its store over";
    delegate.setSharedStore(&store);
    // The first turns run the flush timer, the wait covers the reads it began, and the last turns
    // run what the finished reads post back.
    settle();
    testing::waitForReads(store);
    settle();
    // A second hand-over, as when the window is shown again, must find the queue empty: the log
    // then has two "sharedStore set" lines but one flush.
    delegate.setSharedStore(&store);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(linesWith(log, "[App2AppDelegate] store nil"),
              QStringList{"[App2AppDelegate] store nil, queuing 2 pending URLs"});
    EXPECT_EQ(
        linesWith(log, "[App2AppDelegate] sharedStore set"),
        (QStringList{"[App2AppDelegate] sharedStore set: true", "[App2AppDelegate] sharedStore set: true"}));
    EXPECT_EQ(linesWith(log, "[App2AppDelegate] flushPending"),
              QStringList{"[App2AppDelegate] flushPending: 2 URLs"});
    // Launches follow the order of opening, Zulu first.
    EXPECT_EQ(
        linesWith(log, "[App2AppDelegate] launching"),
        (QStringList{"[App2AppDelegate] launching VM 'Zulu'", "[App2AppDelegate] launching VM 'Alpha'"}));
    ASSERT_EQ(store.vms().size(), 2u);
    // The forced failure leaves "Error" in a row, which shows that both starts were reached.
    for (const auto& row : store.vms())
        EXPECT_EQ(row.status, "Error") << row.name.toStdString();
    // The stored paths come out alphabetically, Alpha first, although Zulu was opened first.
    EXPECT_EQ(fixture.storedPaths(), (QStringList{text(alpha), text(zulu)}));
}

// A bundle opened while the library is still being read is started once it is listed, whether
// the library knew it already or not, and is listed once.
TEST(App2AppDelegate, BundlesOpenedWhileTheLibraryIsReadAreStartedOnceListed) {
    ShellFixture fixture;
    App2VMSessionRegistry registry(
        RunSessionContext{.mainBundle = kit::MainBundle("/nonexistent"), .launchArguments = failingStarts});
    const auto known = fixture.folder().makeBundle("Known.PelkoVM");
    const auto fresh = fixture.folder().makeBundle("Fresh.PelkoVM");
    // Known belongs to the library from before, while Fresh comes in just by being opened.
    fixture.store({text(known)});
    // Holds the store's reads back until open() is called, which pins the opening to the time when
    // the library has no rows yet.
    testing::HeldQueue held;
    App2VMStore store(fixture.defaults(), registry, {}, fixture.folder().path(), nullptr, held.queue());
    App2AppDelegate delegate;
    delegate.setSharedStore(&store);

    ::testing::internal::CaptureStderr();
    delegate.openFiles({text(known), text(fresh)});
    settle();
    // With the reads held back, neither the stored bundle nor the opened ones may have a row.
    EXPECT_TRUE(store.vms().empty());
    held.open();
    testing::waitForReads(store);
    settle();
    const std::string log = ::testing::internal::GetCapturedStderr();

    // A lookup made before its row existed would have logged this line.
    EXPECT_EQ(linesWith(log, "[App2AppDelegate] vm(for:)"), QStringList{});
    EXPECT_EQ(
        linesWith(log, "[App2AppDelegate] launching"),
        (QStringList{"[App2AppDelegate] launching VM 'Known'", "[App2AppDelegate] launching VM 'Fresh'"}));
    // Two rows and not three: Known was both stored and opened, and must be listed once.
    ASSERT_EQ(store.vms().size(), 2u);
    EXPECT_EQ(store.vms()[0].name, "Fresh");
    EXPECT_EQ(store.vms()[1].name, "Known");
    for (const auto& row : store.vms())
        EXPECT_EQ(row.status, "Error") << row.name.toStdString();
    EXPECT_EQ(fixture.storedPaths(), (QStringList{text(fresh), text(known)}));
}

// An opened bundle that cannot be read, one that is not there among them, is said in a sentence
// for the library window to show; the readable ones are listed and started as ever.
TEST(App2AppDelegate, AnOpenedBundleThatCannotBeReadIsSaidInASentence) {
    ShellFixture fixture;
    App2VMSessionRegistry registry(
        RunSessionContext{.mainBundle = kit::MainBundle("/nonexistent"), .launchArguments = failingStarts});
    // Missing is a path with nothing behind it, while Broken exists but holds text that is not
    // JSON, so both kinds of failure are covered.
    const QString missing = text(fixture.folder().path() / "Missing.PelkoVM");
    const auto broken = fixture.folder().makeBundleWithText("Broken.PelkoVM", "{ not json");
    const auto fine = fixture.folder().makeBundle("Fine.PelkoVM");
    App2VMStore store(fixture.defaults(), registry, {}, fixture.folder().path());
    testing::waitForReads(store);
    App2AppDelegate delegate;
    delegate.setSharedStore(&store);
    // One entry for each signal, which tells a single signal with two sentences from two signals
    // with one each.
    std::vector<QStringList> said;
    QObject::connect(&delegate, &App2AppDelegate::bundlesNotOpened,
                     [&](const QStringList& sentences) { said.push_back(sentences); });

    ::testing::internal::CaptureStderr();
    delegate.openFiles({missing, text(broken), text(fine)});
    settle();
    testing::waitForReads(store);
    settle();
    ::testing::internal::GetCapturedStderr();

    // Both failures must arrive together, in one signal for the whole opening.
    ASSERT_EQ(said.size(), 1u);
    ASSERT_EQ(said[0].size(), 2);
    EXPECT_EQ(said[0][0], "VM bundle '" + missing + "' does not exist or is not a directory.");
    // The wording of the second failure is left open; it just has to say something.
    EXPECT_FALSE(said[0][1].isEmpty());
    // Fine is the one bundle with a row: the failures beside it neither add rows nor stop its
    // start.
    ASSERT_EQ(store.vms().size(), 1u);
    EXPECT_EQ(store.vms()[0].name, "Fine");
    EXPECT_EQ(store.vms()[0].status, "Error");
}

TEST(App2AppDelegate, OpenedFilesAreSkippedStartedOrBroughtForwardByTheirRows) {
    ShellFixture fixture;
    App2VMSessionRegistry registry(
        RunSessionContext{.mainBundle = kit::MainBundle("/nonexistent"), .launchArguments = failingStarts});
    // Four files for four outcomes: notes.txt is skipped by its extension, Fresh because it is not
    // installed, Upper is started in spite of its capitals, and Busy is brought forward.
    const auto fresh = fixture.folder().makeBundle("Fresh.PelkoVM", notInstalled());
    const auto upper = fixture.folder().makeBundle("Upper.PELKOVM");
    const auto running = fixture.folder().makeBundle("Busy.PelkoVM");
    const auto notes = fixture.folder().path() / "notes.txt";
    kit::testing::writeText(notes, "hello");
    App2VMStore store(fixture.defaults(), registry, {}, fixture.folder().path());
    // Busy is listed beforehand so that its status can be set by hand, and opening it again must
    // leave that status as it is.
    store.addBundles({text(running)});
    testing::waitForReads(store);
    // The number after the word makes sure that the delegate matches part of the status and not
    // the whole text. No session stands behind this row.
    store.updateStatus(store.vms()[0].id, "Running (PID 4242)");
    App2AppDelegate delegate;
    delegate.setSharedStore(&store);

    ::testing::internal::CaptureStderr();
    delegate.openFiles({text(notes), text(fresh), text(upper), text(running)});
    settle();
    testing::waitForReads(store);
    settle();
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(linesWith(log, "[App2AppDelegate] store available"),
              QStringList{"[App2AppDelegate] store available, dispatching immediately"});
    EXPECT_EQ(linesWith(log, "[App2AppDelegate] skipping"),
              (QStringList{"[App2AppDelegate] skipping non-pelkovm: notes.txt",
                           "[App2AppDelegate] skipping, needsInstall: Fresh"}));
    EXPECT_EQ(linesWith(log, "[App2AppDelegate] launching"),
              QStringList{"[App2AppDelegate] launching VM 'Upper'"});
    EXPECT_EQ(linesWith(log, "[App2AppDelegate] activating"),
              QStringList{"[App2AppDelegate] activating helper for 'Busy'"});
    // An uninstalled bundle still gets its row when opened; what is withheld is the start, hence
    // no session.
    EXPECT_EQ(store.vm(text(fresh))->status, "Not Installed");
    EXPECT_FALSE(registry.session(text(fresh)));
    EXPECT_EQ(store.vm(text(upper))->status, "Error");
    EXPECT_EQ(store.vm(text(running))->status, "Running (PID 4242)");
    // The activation is logged before the session is looked up, so the log line appears although
    // there is none, and the lookup must not create one.
    EXPECT_FALSE(registry.session(text(running)));
}

// Handing over null counts as no store: the queued path must stay where it is.
TEST(App2AppDelegate, ClearingTheStoreLogsFalseAndFlushesNothing) {
    ShellFixture fixture;
    App2AppDelegate delegate;
    ::testing::internal::CaptureStderr();
    delegate.openFiles({text(fixture.folder().makeBundle("A.PelkoVM"))});
    delegate.setSharedStore(nullptr);
    // Gives work that was scheduled by mistake a chance to run before the log is read.
    settle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesWith(log, "[App2AppDelegate] sharedStore set"),
              QStringList{"[App2AppDelegate] sharedStore set: false"});
    EXPECT_TRUE(linesWith(log, "[App2AppDelegate] flushPending").isEmpty());
}

}  // namespace
}  // namespace pelko::app
