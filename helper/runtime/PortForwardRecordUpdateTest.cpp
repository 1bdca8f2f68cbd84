/*
 * Checks the update as a table of saves: each row gives a saved list and the forwards running at
 * the last save and now, and the lists pass through between() and then applied() before the result
 * is compared in order. A separate test looks at the intermediate update itself, which the table
 * cannot see.
 */
#include "helper/runtime/PortForwardRecordUpdate.h"

#include <gtest/gtest.h>

#include <QUuid>

namespace pelko::helper {
namespace {

using kit::PortForwardConfig;
using Forwards = std::vector<PortForwardConfig>;

// The number becomes the first field of the identifier, so forwards made with different numbers
// differ even when their ports agree.
PortForwardConfig forward(int id, std::uint16_t hostPort, std::uint16_t guestPort, bool enabled = true) {
    return {QUuid(uint(id), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), hostPort, guestPort, enabled};
}

const auto web = forward(1, 8080, 80);
const auto disabled = forward(2, 2222, 22, false);
const auto taken = forward(3, 5432, 5432);
const auto added = forward(4, 9000, 9000);
// Shares host port 8080 with web but has another identifier and guest port, so it is an add that
// replaces web and not an unchanged forward.
const auto readded = forward(5, 8080, 8081);

struct Row {
    const char* name;
    Forwards saved;
    Forwards runningAtLastSave;
    Forwards runningNow;
    Forwards expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in a failure instead of its
// raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class PortForwardRecordUpdateTest : public ::testing::TestWithParam<Row> {};

TEST_P(PortForwardRecordUpdateTest, TheRecordChangesOnlyByTheUsersAddsAndRemoves) {
    const Row& row = GetParam();
    const auto update = PortForwardRecordUpdate::between(row.runningAtLastSave, row.runningNow);
    EXPECT_EQ(update.applied(row.saved), row.expected);
}

// Position matters in the expected lists: a replacement stays where the old forward stood, while
// an add on a new host port comes last.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortForwardRecordUpdateTest,
    ::testing::Values(
        Row{"NothingChangedKeepsTheRecord", {web, disabled, taken}, {web}, {web}, {web, disabled, taken}},
        Row{"AnAddGoesAtTheEnd", {web, disabled, taken}, {web}, {web, added}, {web, disabled, taken, added}},
        Row{"ARemoveTakesOnlyThatForward", {web, disabled, taken}, {web}, {}, {disabled, taken}},
        Row{"BridgedRunsNoneAndKeepsAll", {web, disabled, taken}, {}, {added}, {web, disabled, taken, added}},
        Row{"AnAddOnASavedHostPortTakesItsPlace",
            {disabled, web},
            {},
            {forward(6, 2222, 2200)},
            {forward(6, 2222, 2200), web}},
        Row{"RemovedAndAddedAgainIsSavedAsItRuns", {web, disabled}, {web}, {readded}, {readded, disabled}},
        Row{"AnAddDropsDuplicatesOfItsHostPort",
            {disabled, forward(7, 2222, 23)},
            {},
            {forward(8, 2222, 24)},
            {forward(8, 2222, 24)}},
        Row{"AnEmptyRecordGetsTheAdds", {}, {}, {web, added}, {web, added}},
        Row{"ARemoveOfAForwardAlreadyGoneChangesNothing", {disabled}, {web}, {}, {disabled}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Forward taken runs in both lists and so appears in neither half of the result. Identical lists
// must give an update equal to an empty one.
TEST(PortForwardRecordUpdateBetween, NamesTheAddsAndRemovesByHostPort) {
    const auto update = PortForwardRecordUpdate::between({web, taken}, {taken, added});
    EXPECT_EQ(update.removedHostPorts, std::set<std::uint16_t>{8080});
    EXPECT_EQ(update.added, Forwards{added});
    EXPECT_EQ(PortForwardRecordUpdate::between({web}, {web}), PortForwardRecordUpdate{});
}

}  // namespace
}  // namespace pelko::helper
