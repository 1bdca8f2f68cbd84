#include "app/restore/DownloadSpeed.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

struct Update {
    std::chrono::milliseconds at;  // after the start
    qint64 bytes;                  // received by then, the start's included
    double expected;               // bytes per second
};

struct SpeedCase {
    const char* name;
    qint64 startBytes;
    std::vector<Update> updates;
};

class DownloadSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(DownloadSpeedTest, IsTheBytesReceivedOverTheTimeTheyTook) {
    const SpeedCase& c = GetParam();
    const DownloadSpeed::Clock::time_point start{1h};
    DownloadSpeed speed;
    speed.restart(c.startBytes, start);
    EXPECT_EQ(speed.bytesPerSecond(), 0);
    for (const Update& update : c.updates) {
        SCOPED_TRACE(update.at.count());
        EXPECT_DOUBLE_EQ(speed.update(update.bytes, start + update.at), update.expected);
        EXPECT_DOUBLE_EQ(speed.bytesPerSecond(), update.expected);
    }
}

constexpr qint64 MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(Downloads, DownloadSpeedTest,
                         ::testing::Values(
                             // 67 MB in about a second, in 10 MiB pieces: every figure is real, none is 0.
                             SpeedCase{"ShortDownload",
                                       0,
                                       {{150ms, 10 * MiB, 10 * MiB / 0.15},
                                        {400ms, 30 * MiB, 30 * MiB / 0.4},
                                        {950ms, 64 * MiB, 64 * MiB / 0.95}}},
                             // No time has passed: there is nothing to measure yet.
                             SpeedCase{"NoTimeYet", 0, {{0ms, 10 * MiB, 0}, {500ms, 10 * MiB, 20 * MiB}}},
                             // The bytes already in the partial file took no time now.
                             SpeedCase{"Resumed", 5'000'000, {{500ms, 15'000'000, 20'000'000}}},
                             // Once a second has passed, the figure is measured again at most once a second,
                             // over the time since the last measurement.
                             SpeedCase{"LongDownload",
                                       0,
                                       {{1000ms, 10'000'000, 10'000'000},
                                        {1500ms, 30'000'000, 10'000'000},
                                        {2000ms, 40'000'000, 30'000'000},
                                        {4000ms, 50'000'000, 5'000'000}}}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(DownloadSpeedRestartTest, AFreshStartMeasuresFromItsOwnTime) {
    const DownloadSpeed::Clock::time_point start{1h};
    DownloadSpeed speed;
    speed.restart(0, start);
    EXPECT_DOUBLE_EQ(speed.update(20 * MiB, start + 2s), 10 * MiB);
    speed.restart(0, start + 10s);
    EXPECT_EQ(speed.bytesPerSecond(), 0);
    EXPECT_DOUBLE_EQ(speed.update(MiB, start + 10s + 250ms), 4 * MiB);
}

}  // namespace
}  // namespace pelko::app
