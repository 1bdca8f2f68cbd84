/*
 * Raises real signals in the test process and runs the main loop until the notifier reports them,
 * with a fresh notifier for each signal number. The disposition is read before and after the
 * notifier's life to show that it was put back.
 */
#include "helper/runtime/TerminationSignalNotifier.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <csignal>

namespace pelko::helper {
namespace {

// SIGTERM, SIGINT and SIGHUP alike: each would otherwise end the helper without suspending its VM.
TEST(TerminationSignalNotifier, EachQuitSignalBecomesASignalOnTheMainThreadAndTheOldDispositionReturns) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        struct sigaction before {};
        ::sigaction(number, nullptr, &before);
        {
            TerminationSignalNotifier notifier;
            int requests = 0;
            QObject::connect(&notifier, &TerminationSignalNotifier::terminationRequested,
                             [&] { ++requests; });
            ASSERT_EQ(::raise(number), 0);
            EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return requests == 1; }));
            // Sent only after the first request was seen, since two pending signals would be
            // merged into one. It also shows that the handler stays installed after its first use.
            ASSERT_EQ(::raise(number), 0);
            EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return requests == 2; }));
        }
        struct sigaction after {};
        ::sigaction(number, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

}  // namespace
}  // namespace pelko::helper
