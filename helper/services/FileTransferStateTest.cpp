// The transfer states: which are active, how the log writes them, and when two are equal.
#include "helper/services/FileTransfer.h"
#include "helper/services/FileTransferState.h"

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

// Checks the textual form, activity and equality of transfer states by tables, and the starting
// values of a new FileTransfer directly. A table row holds its input and the expected result, so a
// further case needs only a further row. The loops use EXPECT, which lets the remaining rows run
// after a mismatch, and the messages identify the row by its textual form.
struct StateRow {
    FileTransferState state;
    bool active;
    const char* description;
};

TEST(FileTransferStateTest, ActiveStatesAndTheirTextualForm) {
    // The rows for 0 and 1 pin the added ".0". 0.95 * 3 / 7, about 2.85 / 7, has no short decimal
    // form, so its row pins the digits needed to read the same double back.
    const StateRow rows[] = {
        {FileTransferState::transferring(0), true, "transferring(progress: 0.0)"},
        {FileTransferState::transferring(0.5), true, "transferring(progress: 0.5)"},
        {FileTransferState::transferring(0.95 * 3 / 7), true, "transferring(progress: 0.4071428571428571)"},
        {FileTransferState::transferring(1), true, "transferring(progress: 1.0)"},
        {FileTransferState::preparing(), true, "preparing"},
        {FileTransferState::completed("/Users/u/Downloads/a b.txt"), false,
         "completed(path: \"/Users/u/Downloads/a b.txt\")"},
        {FileTransferState::failed("Cancelled"), false, "failed(error: \"Cancelled\")"},
        {FileTransferState::idle(), false, "idle"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.state.isActive(), row.active) << row.description;
        EXPECT_EQ(row.state.description(), row.description);
    }
}

TEST(FileTransferStateTest, EqualOnlyInCaseAndValue) {
    struct Row {
        FileTransferState a;
        FileTransferState b;
        bool equal;
    };
    // Some pairs differ in nothing but the kind: completed and failed with the same "/a", and
    // transferring(0) beside preparing, which also stores a progress of 0. They fail if equality
    // ever compares the values alone.
    const Row rows[] = {
        {FileTransferState::transferring(0.5), FileTransferState::transferring(0.5), true},
        {FileTransferState::transferring(0.5), FileTransferState::transferring(0.25), false},
        {FileTransferState::completed("/a"), FileTransferState::completed("/a"), true},
        {FileTransferState::completed("/a"), FileTransferState::failed("/a"), false},
        {FileTransferState::failed("x"), FileTransferState::failed("y"), false},
        {FileTransferState::idle(), FileTransferState::preparing(), false},
        {FileTransferState::transferring(0), FileTransferState::preparing(), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.a == row.b, row.equal) << row.a.description() << " and " << row.b.description();
}

TEST(FileTransferTest, ANewRecordIsIdleWithItsOwnIdentity) {
    // Both records get the same arguments, so the differing ids cannot come from name, size or
    // direction. The size shows decimal units: 1500 / 1000 is 1.5, while 1024 would give about
    // 1.46.
    const FileTransfer first("Photos/a.jpg", 1500, FileTransfer::TransferDirection::hostToGuest);
    const FileTransfer second("Photos/a.jpg", 1500, FileTransfer::TransferDirection::hostToGuest);
    EXPECT_EQ(first.state, FileTransferState::idle());
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.formattedSize(), "1.5 kB");
}

}  // namespace
}  // namespace pelko::helper
