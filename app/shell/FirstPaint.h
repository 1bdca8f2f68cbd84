#pragma once
// Work that can wait until a window is on screen, so that a start shows its window sooner.

#include <QWidget>

#include <functional>

namespace pelko::app {

// Runs `action` once from the event loop after `window` (shown) has been painted for the first
// time: Qt paints an exposed window as it delivers the exposure, and the action is queued behind
// it. Never runs when the window goes first.
void afterFirstPaint(QWidget& window, std::function<void()> action);

}  // namespace pelko::app
