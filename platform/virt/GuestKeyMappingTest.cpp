// Host keys as the guest's keyboard takes them: names for the named keys, the key's own character
// otherwise, and the Mac's modifier names.
#include "platform/virt/GuestKeyMapping.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

// Each row goes through keyEvent and is compared as a whole, so an unexpected text or modifier
// fails as surely as a wrong key name.
TEST(GuestKeyMappingTest, MapsHostKeysToTheGuestsNames) {
    struct Row {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        bool down;
        // The values stand in the order key, text, modifiers, down; nullopt means that the key
        // gives no event at all.
        std::optional<GuestKeyEvent> expected;
    };
    // Named keys drop their text, Return's "\r" for one, except Space. Control-C arrives as
    // "\x03", which is not printable, so the text stays empty and the key comes from the code
    // 0x43, lowered to "c". The code of "é" lies above 0x7e, so its key is taken from the text.
    // Modifiers come out as shift, control, option, command, whatever order they were combined in.
    const std::vector<Row> rows = {
        {Qt::Key_Return, {}, "\r", true, GuestKeyEvent{"Return", "", {}, true}},
        {Qt::Key_Enter, {}, "\r", true, GuestKeyEvent{"Enter", "", {}, true}},
        {Qt::Key_Escape, {}, "\x1b", false, GuestKeyEvent{"Escape", "", {}, false}},
        {Qt::Key_Tab, {}, "\t", true, GuestKeyEvent{"Tab", "", {}, true}},
        {Qt::Key_Backtab, Qt::ShiftModifier, "", true, GuestKeyEvent{"Tab", "", {"shift"}, true}},
        {Qt::Key_Space, {}, " ", true, GuestKeyEvent{"Space", " ", {}, true}},
        {Qt::Key_Backspace, {}, "\b", true, GuestKeyEvent{"Backspace", "", {}, true}},
        {Qt::Key_Delete, {}, "\x7f", true, GuestKeyEvent{"Delete", "", {}, true}},
        {Qt::Key_Left, {}, "", true, GuestKeyEvent{"Left", "", {}, true}},
        {Qt::Key_PageDown, {}, "", true, GuestKeyEvent{"PageDown", "", {}, true}},
        {Qt::Key_F5, {}, "", true, GuestKeyEvent{"F5", "", {}, true}},
        {Qt::Key_A, {}, "a", true, GuestKeyEvent{"a", "a", {}, true}},
        {Qt::Key_A, Qt::ShiftModifier, "A", true, GuestKeyEvent{"a", "A", {"shift"}, true}},
        {Qt::Key_C, Qt::MetaModifier, "c", true, GuestKeyEvent{"c", "c", {"command"}, true}},
        {Qt::Key_C, Qt::ControlModifier, "\x03", true, GuestKeyEvent{"c", "", {"control"}, true}},
        {Qt::Key_N, Qt::MetaModifier | Qt::ShiftModifier | Qt::AltModifier, "N", true,
         GuestKeyEvent{"n", "N", {"shift", "option", "command"}, true}},
        {Qt::Key_Exclam, Qt::ShiftModifier, "!", true, GuestKeyEvent{"!", "!", {"shift"}, true}},
        {Qt::Key_Eacute, {}, QString::fromUtf8("é"), true, GuestKeyEvent{"é", "é", {}, true}},
        {Qt::Key_Shift, Qt::ShiftModifier, "", true, std::nullopt},
        {Qt::Key_unknown, {}, "", true, std::nullopt},
    };
    for (const Row& row : rows) {
        // The trace shows the key code in decimal, so both rows for Key_A read 65.
        SCOPED_TRACE(row.key);
        EXPECT_EQ(GuestKeyMapping::keyEvent(row.key, row.modifiers, row.text, row.down), row.expected);
    }
}

}  // namespace
}  // namespace pelko::platform
