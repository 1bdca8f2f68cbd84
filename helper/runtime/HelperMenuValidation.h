#pragma once
// Whether an item of the helper's "VM" menu is enabled, and its check mark, from the helper's
// state and the clipboard settings.

#include "helper/runtime/HelperState.h"

#include <optional>

namespace pelko::helper {

// The items whose enabling follows the state; every other item stays enabled.
enum class HelperMenuItem {
    start,
    suspend,
    shutDown,
    terminate,
    copyClipboardToGuest,
    copyClipboardToHost,
    toggleClipboardSync,
    toggleAlwaysAllowClipboard,
};

struct HelperMenuValidation {
    HelperState state = HelperState::stopped;
    // Whether a clipboard service exists, and whether its mode copies anything.
    bool hasClipboardService = false;
    bool clipboardSyncing = false;
    bool clipboardAlwaysAllowed = false;

    struct Verdict {
        bool enabled = true;
        // Nothing: the mark stays as it was.
        std::optional<bool> checked;
        bool operator==(const Verdict&) const = default;
    };
    Verdict validate(HelperMenuItem item) const;
};

}  // namespace pelko::helper
