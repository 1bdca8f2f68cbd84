#pragma once
// Qt tells a widget that the pointer has left it only through the widget's window, and not while a
// menu holds the pointer or a modal window (a sheet) blocks that window: a button whose menu opened
// elsewhere, or that opened a sheet, went on reading as under the pointer (drawn raised) until the
// pointer crossed it again. These make such a widget read as the pointer now lies.

class QToolButton;
class QWidget;

namespace pelko::platform {

// Tells `widget` the pointer left, when Qt still takes it for under the pointer and it is not.
void noteThePointerLeftIfGone(QWidget* widget);
// Does so for `menuButton` each time its menu has closed.
void noteThePointerLeftWhenMenuCloses(QToolButton* menuButton);

}  // namespace pelko::platform
