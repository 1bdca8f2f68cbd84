// Reading listeners out of the kernel's TCP table.
#include "peers/guest/PortWatcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace pelko::guest {
namespace {

// These tests drive the two static steps of PortWatcher, parse() and settle(), with made-up tables
// and scans, so no thread or real socket is involved. Addresses go through the same conversion as
// in the constructor.
std::uint32_t address(const char* text) {
    in_addr parsed{};
    ::inet_pton(AF_INET, text, &parsed);
    return parsed.s_addr;
}

TEST(PortWatcherTest, OnlyListenersBoundToTheGuestAddressCount) {
    char guest[9];
    // Formatted as parse() formats its own address, so the guest's rows match it.
    std::snprintf(guest, sizeof(guest), "%08X", address("127.9.8.7"));
    const std::string g(guest);
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: " +
        g +
        ":1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
        "   1: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
        "   2: " +
        g +
        ":0016 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 333 1\n"
        "   3: " +
        g +
        ":0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1\n"
        "   4: garbage\n"
        // On the wildcard address: the host's, not this guest's.
        "   5: 00000000:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 555 1\n";
    // Rows 0 and 3 remain, ordered by port and not by row: 0050 is 80 and 1F90 is 8080. Row 1 has
    // another address, row 2 another state, and row 4 too few fields.
    EXPECT_EQ(PortWatcher::parse(table, address("127.9.8.7")),
              (std::vector<PortWatcher::Listener>{{80, 444}, {8080, 111}}));
    EXPECT_TRUE(PortWatcher::parse("", address("127.9.8.7")).empty());
}

TEST(PortWatcherTest, AListenerGoesOnlyOnceTwoScansInARowMissIt) {
    using Listeners = std::vector<PortWatcher::Listener>;
    const PortWatcher::Listener web{80, 1};
    const PortWatcher::Listener db{5432, 2};
    struct Step {
        const char* what;
        Listeners scan;
        Listeners reported;
    };
    // The steps build on each other, so their order matters. After the scan that misses both, the
    // scan {db} drops the web server but clears the database's miss, which is why the following
    // empty scan still reports the database.
    const Step steps[] = {
        {"both listen", {web, db}, {web, db}},
        {"one scan misses the database", {web}, {web, db}},
        {"it shows again", {web, db}, {web, db}},
        {"one scan misses both", {}, {web, db}},
        {"the next misses the web server again: it is gone", {db}, {db}},
        {"a scan misses the database", {}, {db}},
        {"and the next: it is gone", {}, {}},
        {"a new listener shows at once", {web}, {web}},
    };
    Listeners reported;
    Listeners missedOnce;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        reported = PortWatcher::settle(step.scan, reported, missedOnce);
        EXPECT_EQ(reported, step.reported);
    }
}

}  // namespace
}  // namespace pelko::guest
