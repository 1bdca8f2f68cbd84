#pragma once
// Keyboard and pointer input for a guest's screen, as the guest's control channel takes it.

#include <string>
#include <vector>

namespace pelko::platform {

struct GuestKeyEvent {
    // A key name ("Return", "Escape", "Left", "F1", …) or the key's character.
    std::string key;
    // What the key types, if anything.
    std::string text;
    // "shift", "control", "option", "command".
    std::vector<std::string> modifiers;
    bool down = true;

    bool operator==(const GuestKeyEvent&) const = default;
};

struct GuestPointerEvent {
    enum class Action { move, down, up, scroll };
    enum class Button { left, right };

    Action action = Action::move;
    // Screen pixels of the guest.
    double x = 0;
    double y = 0;
    Button button = Button::left;
    // Scroll distance in pixels; positive is to the right and down.
    double deltaX = 0;
    double deltaY = 0;

    bool operator==(const GuestPointerEvent&) const = default;
};

}  // namespace pelko::platform
