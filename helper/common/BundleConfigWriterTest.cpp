/*
 * Checks that changes made through one writer add up, that failures reach the caller or the
 * handler, and that a failed change leaves the file as it was. Each test works on a fresh bundle
 * in a temporary directory and reads results back through the writer, from a second store or from
 * the raw file.
 */
#include "helper/common/BundleConfigWriter.h"

#include "helper/runtime/RuntimeTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "platform/dispatch/Result.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <future>
#include <thread>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;

// The members depend on each other in declaration order: the directory must exist before the
// bundle is made in it, and the bundle path before the writer is built on it.
class BundleConfigWriterTest : public ::testing::Test {
protected:
    QTemporaryDir m_directory;
    fs::path m_bundle = helper::testing::makeBundle(m_directory.path().toStdString(), "Work.PelkoVM");
    BundleConfigWriter m_writer{kit::VMFileLayout(m_bundle),
                                platform::DispatchQueue::makeSerial("test.config")};
};

// Writers of different fields, from different threads at once: no save loses another's change.
TEST_F(BundleConfigWriterTest, ConcurrentChangesOfDifferentFieldsAllSurvive) {
    // Each thread makes 25 changes: one counts windowX up from 0 to 25, the other appends forwards
    // with ports 8000 to 8024.
    constexpr int perWriter = 25;
    auto windowWriter = std::async(std::launch::async, [this] {
        for (int i = 0; i < perWriter; ++i)
            m_writer.updateAsync(
                [](kit::VMStoredConfig& config) { config.windowX = config.windowX.value_or(0) + 1; }, {});
    });
    auto listWriter = std::async(std::launch::async, [this] {
        for (int i = 0; i < perWriter; ++i)
            m_writer.update([i](kit::VMStoredConfig& config) {
                config.portForwards.push_back({QUuid::createUuid(), std::uint16_t(8000 + i), 80, true});
            });
    });
    // For windowWriter this proves only that its changes are queued, not that they have run; the
    // load below waits behind them on the same serial queue.
    windowWriter.get();
    listWriter.get();

    const auto config = m_writer.load();
    EXPECT_EQ(config.windowX, double(perWriter));
    EXPECT_EQ(config.portForwards.size(), std::size_t(perWriter));
    // A second store reads the file itself, so the result does not rest on the writer's own view.
    EXPECT_EQ(kit::VMConfigStore(kit::VMFileLayout(m_bundle)).load(), config);
}

TEST_F(BundleConfigWriterTest, AnUnreadableRecordIsLeftAloneAndTheFailureReported) {
    // JSON cut off after the key makes loading fail, so neither change below gets as far as a
    // save.
    helper::testing::writeText(m_bundle / "config.json", "{\"cpus\": ");
    EXPECT_ANY_THROW(m_writer.update([](kit::VMStoredConfig& config) { config.isSuspended = true; }));

    std::promise<std::string> failure;
    m_writer.updateAsync(
        [](kit::VMStoredConfig& config) { config.windowFullScreen = true; },
        [&failure](std::exception_ptr error) { failure.set_value(platform::describeError(error)); });
    // Blocks until the handler has run, which also keeps the promise it refers to alive long
    // enough.
    EXPECT_FALSE(failure.get_future().get().empty());
    EXPECT_EQ(helper::testing::readText(m_bundle / "config.json"), "{\"cpus\": ");
}

TEST_F(BundleConfigWriterTest, UpdateReturnsTheChangedRecord) {
    const auto changed =
        m_writer.update([](kit::VMStoredConfig& config) { config.macAddress = "02:00:00:00:00:01"; });
    EXPECT_EQ(changed.macAddress, "02:00:00:00:00:01");
    EXPECT_EQ(m_writer.load().macAddress, "02:00:00:00:00:01");
}

}  // namespace
}  // namespace pelko::helper
