#include "platform/dispatch/EventLoop.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

using namespace pelko::platform;
using namespace std::chrono_literals;

// Timers run once each, in the order of their times, on the loop's thread; a cancelled one never
// runs, and a timer's task may start another.
TEST(EventLoop, RunsTimersInTheirOrderOnceEachUnlessCancelled) {
    EventLoop loop("test");
    std::string order;
    std::promise<void> finished;
    bool onLoop = true;
    loop.post([&] {
        const auto now = std::chrono::steady_clock::now();
        const auto record = [&](char name) {
            onLoop = onLoop && loop.isCurrent() && EventLoop::current() == &loop;
            order += name;
        };
        loop.after(now + 60ms, [&, record] {
            record('c');
            loop.after(std::chrono::steady_clock::now(), [&, record] {
                record('d');
                finished.set_value();
            });
        });
        loop.after(now + 20ms, [record] { record('a'); });
        const auto cancelled = loop.after(now + 30ms, [record] { record('x'); });
        loop.after(now + 40ms, [record] { record('b'); });
        loop.cancel(cancelled);
    });
    auto done = finished.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    loop.run([] {});
    EXPECT_EQ(order, "abcd");
    EXPECT_TRUE(onLoop);
    EXPECT_EQ(EventLoop::current(), nullptr);
}
