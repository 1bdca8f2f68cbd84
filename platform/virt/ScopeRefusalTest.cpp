/*
 * Checks the sentence scopeRefusal() builds from a D-Bus error's name, its message and the state
 * of the connection. Each row is one such answer with the complete text expected for it, so a
 * change in wording fails as much as a wrong choice of reason. Together the rows reach every
 * return of the function.
 */
#include "platform/virt/ScopeRefusal.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

// What the bus or the manager answered the request for a scope with → why no scope was made.
TEST(ScopeRefusal, NamesTheRealReason) {
    struct Row {
        const char* name;
        const char* message;
        // Matters only for NoReply, the one error whose meaning depends on it.
        bool connectionOpen;
        const char* why;
    };
    // The two NoReply rows differ in the connection: closed, the sentence blames the bus and
    // leaves the error out; open, it says the manager did not answer and quotes the error.
    // AccessDenied carries the bus's own prefix but matches none of the names for an absent
    // manager, so it ends in the general refusal, as UnitExists does.
    const Row rows[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable", true,
         "no user's service manager is on the session bus (org.freedesktop.DBus.Error.ServiceUnknown: "
         "The name is not activatable)"},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "No owner", true,
         "no user's service manager is on the session bus (org.freedesktop.DBus.Error.NameHasNoOwner: No "
         "owner)"},
        // A bus that lists a manager to start, on a session that has none (Exec=/bin/false).
        {"org.freedesktop.DBus.Error.Spawn.ChildExited",
         "Process org.freedesktop.systemd1 exited with status 1", true,
         "no user's service manager is on the session bus, nor could the bus start one "
         "(org.freedesktop.DBus.Error.Spawn.ChildExited: Process org.freedesktop.systemd1 exited with "
         "status 1)"},
        {"org.freedesktop.DBus.Error.Spawn.ExecFailed", "Failed to execute program", true,
         "no user's service manager is on the session bus, nor could the bus start one "
         "(org.freedesktop.DBus.Error.Spawn.ExecFailed: Failed to execute program)"},
        {"org.freedesktop.DBus.Error.TimedOut", "Activation of org.freedesktop.systemd1 timed out", true,
         "no user's service manager is on the session bus, nor could the bus start one "
         "(org.freedesktop.DBus.Error.TimedOut: Activation of org.freedesktop.systemd1 timed out)"},
        {"org.freedesktop.DBus.Error.NoReply", "Connection terminated", false,
         "the session bus closed the connection before the user's service manager answered"},
        {"org.freedesktop.DBus.Error.NoReply", "Method call timed out", true,
         "the user's service manager did not answer (org.freedesktop.DBus.Error.NoReply: Method call timed "
         "out)"},
        {"org.freedesktop.systemd1.UnitExists", "Unit pelkovm-guest-abc.scope already exists.", true,
         "the user's service manager refused the scope (org.freedesktop.systemd1.UnitExists: Unit "
         "pelkovm-guest-abc.scope already exists.)"},
        {"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message", true,
         "the user's service manager refused the scope (org.freedesktop.DBus.Error.AccessDenied: "
         "Rejected send message)"},
    };
    for (const Row& row : rows) {
        // Names the row's error in a failure, as all rows share one expectation.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scopeRefusal(row.name, row.message, row.connectionOpen), row.why);
    }
}

}  // namespace
}  // namespace pelko::platform
