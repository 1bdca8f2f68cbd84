// The warden refuses a command line whose bound is no count before it starts anything: a bound
// it could not read would leave the guest bounded less than its VM says.
#include "platform/virt/GuestWarden.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::platform {
namespace {

TEST(GuestWardenTest, RefusesABoundThatIsNoCount) {
    struct Row {
        const char* option;
        const char* value;
    };
    const Row rows[] = {
        {"--cpus", "0"},      {"--cpus", "-2"},    {"--cpus", "2x"}, {"--cpus", ""},
        {"--memory", "0"},    {"--memory", "1e9"}, {"--tasks", "0"}, {"--tasks", "99999999999999999999"},
        {"--memory", " 512"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.option) + " '" + row.value + "'");
        EXPECT_EQ(GuestWarden::run({"--runtime", "/nowhere", row.option, row.value, "--", "/bin/true"}), 2);
    }
    EXPECT_EQ(GuestWarden::run({"--runtime", "/nowhere", "--cpus", "--", "/bin/true"}), 2);
}

}  // namespace
}  // namespace pelko::platform
