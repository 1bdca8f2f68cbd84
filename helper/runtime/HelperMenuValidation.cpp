/*
 * Turns the helper's state and clipboard flags, held as plain fields, into an enabled flag and an
 * optional check mark for one menu item.
 */
#include "helper/runtime/HelperMenuValidation.h"

namespace pelko::helper {

HelperMenuValidation::Verdict HelperMenuValidation::validate(HelperMenuItem item) const {
    const bool running = state == HelperState::running;
    switch (item) {
        case HelperMenuItem::start:
            return {state == HelperState::stopped || state == HelperState::failed, std::nullopt};
        case HelperMenuItem::suspend:
        case HelperMenuItem::shutDown:
        case HelperMenuItem::copyClipboardToGuest:
        case HelperMenuItem::copyClipboardToHost:
            return {running, std::nullopt};
        case HelperMenuItem::terminate:
            return {running || state == HelperState::stopping || state == HelperState::suspending,
                    std::nullopt};
        case HelperMenuItem::toggleClipboardSync:
            return {running, hasClipboardService ? std::optional<bool>(clipboardSyncing) : std::nullopt};
        case HelperMenuItem::toggleAlwaysAllowClipboard:
            // Without a service no mode is known yet, so the state alone decides; with one, a mode
            // that copies nothing disables the item. The mark is reported in both cases.
            return {running && (!hasClipboardService || clipboardSyncing), clipboardAlwaysAllowed};
    }
    return {};
}

}  // namespace pelko::helper
