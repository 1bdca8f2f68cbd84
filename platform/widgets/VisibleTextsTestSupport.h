#pragma once
// The texts a person reads on a window and what hangs off it, for tests that check the words a
// Linux desktop user meets: window titles, labels, buttons, fields' placeholders, tooltips, list
// and combo box items, message boxes, and the items of every menu reached from there (menus built
// when they open are opened first).

#include <QStringList>

#include <gtest/gtest.h>

class QObject;

namespace pelko::platform::testing {

// Every non-empty text shown by the object and everything under it.
QStringList visibleTexts(const QObject& root);

// Success when some texts were read and none holds a word of another desktop ("Dock", "Finder",
// "Mac", "⌘", "Zoom", "handled by macOS", …), else a failure naming each such word with its text.
// Whole words only: "macOS" (what the guest runs) and "MAC address" pass.
::testing::AssertionResult usesThisDesktopsWords(const QStringList& texts);

}  // namespace pelko::platform::testing
