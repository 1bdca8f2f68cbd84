/*
 * Tests the saver with a real writer and a "config.json" in a temporary bundle. The tests schedule
 * saves, wait past the delay and load the record back through the same writer, and a counter of
 * file replacements tells a single write from several or none. The waits follow the order of the
 * queues instead of polling the file.
 */
#include "helper/runtime/WindowStateSaver.h"

#include "helper/runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <future>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowStateSaverTest : public ::testing::Test {
protected:
    // Returns once every save scheduled before the call has run its delay and reached the writer,
    // and the writer has written it: the timer fires in deadline order, the writer in order.
    void drain() {
        std::promise<void> fired;
        // Due after 300 ms, 50 ms behind a save scheduled just before. The promise can be captured
        // by reference because the function does not return until it is set.
        platform::DispatchQueue::global(platform::QualityOfService::utility)
            .asyncAfter(WindowStateSaver::debounceDelay + 50ms, [&fired] { fired.set_value(); });
        fired.get_future().get();
        // Called for its place behind the writes already handed to the writer; the value is not
        // needed.
        m_writer->load();
    }

    kit::VMStoredConfig stored() const { return m_writer->load(); }

    // Each member is built from the ones above it, and destruction runs the other way, so the
    // saver and the writer go before the folder.
    QTemporaryDir m_directory;
    fs::path m_bundle = helper::testing::makeBundle(m_directory.path().toStdString(), "Work.PelkoVM");
    std::shared_ptr<BundleConfigWriter> m_writer = std::make_shared<BundleConfigWriter>(
        kit::VMFileLayout(m_bundle), platform::DispatchQueue::makeSerial("org.pelkovm.helper.windowConfig"));
    WindowStateSaver m_saver{m_writer};
};

TEST_F(WindowStateSaverTest, ABurstOfChangesWritesOnceWithTheLastValues) {
    helper::testing::FileReplacementCounter writes(m_bundle, "config.json");
    // Each round drops the save of the one before. The last, with i = 9, leaves width 609 and x 9.
    for (int i = 0; i < 10; ++i)
        m_saver.scheduleGeometrySave({.width = 600.0 + i, .height = 700, .x = double(i), .y = 40});
    drain();

    const auto config = stored();
    EXPECT_EQ(config.windowWidth, 609);
    EXPECT_EQ(config.windowHeight, 700);
    EXPECT_EQ(config.windowX, 9);
    EXPECT_EQ(config.windowY, 40);
    EXPECT_EQ(config.windowFullScreen, false);
    EXPECT_EQ(config.windowDisplayID, std::nullopt);
    EXPECT_EQ(writes.count(), 1);
}

TEST_F(WindowStateSaverTest, FullScreenIsWrittenAtOnceAndDropsAWaitingGeometrySave) {
    m_saver.scheduleGeometrySave({.width = 800, .height = 600, .x = 1, .y = 2});
    m_saver.persistFullScreenFlag(true);
    // No drain() comes before this load, so the flag must have been written without the delay.
    m_writer->load();
    EXPECT_EQ(stored().windowFullScreen, true);

    // Waits past the time of the dropped save, which would have set the flag to false and the
    // width to 800.
    drain();
    const auto config = stored();
    EXPECT_EQ(config.windowFullScreen, true);
    EXPECT_EQ(config.windowWidth, std::nullopt);
    EXPECT_EQ(config.windowX, std::nullopt);

    m_saver.persistFullScreenFlag(false);
    m_writer->load();
    EXPECT_EQ(stored().windowFullScreen, false);
}

TEST_F(WindowStateSaverTest, OnlyItsOwnFieldsChange) {
    // Display 3 must give way to 7, while the two fields that the saver does not own must survive
    // its write.
    m_writer->update([](kit::VMStoredConfig& config) {
        config.isSuspended = true;
        config.iconMode = "glass";
        config.windowDisplayID = 3;
    });
    m_saver.scheduleGeometrySave({.width = 1440, .height = 900, .x = 10, .y = 20, .displayID = 7});
    drain();
    const auto config = stored();
    EXPECT_TRUE(config.isSuspended);
    EXPECT_EQ(config.iconMode, "glass");
    EXPECT_EQ(config.windowDisplayID, 7u);
    EXPECT_EQ(config.windowWidth, 1440);
}

TEST_F(WindowStateSaverTest, ASaverThatIsGoneWritesNothingLater) {
    helper::testing::FileReplacementCounter writes(m_bundle, "config.json");
    {
        // The fixture still holds the writer, so a late item could lock its weak pointer; it is
        // the cancel in the destructor that must stop the write.
        WindowStateSaver shortLived(m_writer);
        shortLived.scheduleGeometrySave({.width = 800, .height = 600});
    }
    drain();
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(stored().windowWidth, std::nullopt);
}

TEST_F(WindowStateSaverTest, AMissingRecordIsNotCreated) {
    fs::remove(m_bundle / "config.json");
    m_saver.scheduleGeometrySave({.width = 800, .height = 600});
    m_saver.persistFullScreenFlag(true);
    // The same wait as in drain(), but without loading the record, which does not exist here.
    std::promise<void> fired;
    platform::DispatchQueue::global(platform::QualityOfService::utility)
        .asyncAfter(WindowStateSaver::debounceDelay + 50ms, [&fired] { fired.set_value(); });
    fired.get_future().get();
    // An empty block run on the writer's serial queue returns once the updates queued before it
    // are done.
    m_writer->queue()->sync([] {});
    EXPECT_FALSE(fs::exists(m_bundle / "config.json"));
}

}  // namespace
}  // namespace pelko::helper
