#pragma once
// What every popover of the helper window is to the popover manager: how it may be dismissed, the
// toolbar item it points at, and its answers to Return (or keypad Enter) and Escape.

#include <QString>

class QWidget;

namespace pelko::helper {

enum class PopoverDismissBehavior {
    // Needs an answer: never pushed aside; closed by the manager on an unhandled key or a click
    // outside it.
    requiresExplicitAction,
    // Closes when the user interacts anywhere outside it.
    transient,
    // Closes when the user interacts with its window outside it.
    semiTransient,
};

class PopoverContent {
public:
    virtual ~PopoverContent() = default;

    virtual PopoverDismissBehavior dismissBehavior() const = 0;
    // The identifier of the toolbar item the popover points at.
    virtual QString preferredToolbarAnchor() const = 0;
    // Return and keypad Enter; true when handled.
    virtual bool handleEnterKey() { return false; }
    // Escape; true when handled.
    virtual bool handleEscapeKey() { return false; }
    // The widget the popover shows.
    virtual QWidget* contentView() = 0;
};

}  // namespace pelko::helper
