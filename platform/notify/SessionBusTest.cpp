// The session bus is what the process first found it to be: a bus that lets the connection through
// only after the deadline reads as not connected for the rest of the process, so that no part of
// it acts on a bus that another part went on without.
#include "platform/notify/SessionBus.h"

#include "platform/notify/LateSessionBusTestSupport.h"
#include "platform/notify/PrivateSessionBusTestSupport.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace pelko::platform {
namespace {

using namespace std::chrono_literals;

// What differs from the decision made at the deadline; empty when nothing does.
std::string lateConnectionOutcome() {
    testing::PrivateSessionBus bus;
    testing::LateSessionBus late(bus.address(), testing::LateSessionBus::Answers::late,
                                 std::chrono::milliseconds(sessionBusTimeoutMs) + 2s);
    const testing::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", late.address().toStdString());
    if (sessionBus().isConnected())
        return "the bus read as connected before it answered\n";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sessionBusConnectionHangs() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (sessionBusConnectionHangs())
        return "the bus never let the connection through\n";
    if (sessionBus().isConnected())
        return "the connection that came after the deadline was handed out\n";
    if (sessionBusError() != QStringLiteral("it did not answer within 5 s."))
        return "the reason given is '" + sessionBusError().toStdString() + "'\n";
    return {};
}

// In a process of its own: the first connection is the process's.
[[noreturn]] void aLateConnectionIsNeverHandedOut() {
    const std::string outcome = lateConnectionOutcome();
    std::fputs(outcome.c_str(), stderr);
    std::_Exit(outcome.empty() ? 0 : 1);
}

TEST(SessionBus, AConnectionThatComesAfterTheDeadlineReadsAsNoneForTheRestOfTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(aLateConnectionIsNeverHandedOut(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelko::platform
