#include "helper/runtime/TerminationSignalNotifier.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <csignal>

namespace pelko::helper {
namespace {

TEST(TerminationSignalNotifier, SigtermBecomesASignalOnTheMainThreadAndTheOldDispositionReturns) {
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        TerminationSignalNotifier notifier;
        int requests = 0;
        QObject::connect(&notifier, &TerminationSignalNotifier::terminationRequested, [&] { ++requests; });
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return requests == 1; }));
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return requests == 2; }));
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace pelko::helper
