/*
 * Turns a helper state into its text and back, with the switch as the only table: the reverse
 * lookup compares the given text with the switch's output for each state in turn.
 */
#include "helper/runtime/HelperState.h"

namespace pelko::helper {

QString rawValue(HelperState state) {
    switch (state) {
        case HelperState::starting:
            return QStringLiteral("starting");
        case HelperState::running:
            return QStringLiteral("running");
        case HelperState::stopping:
            return QStringLiteral("stopping");
        case HelperState::suspending:
            return QStringLiteral("suspending");
        case HelperState::stopped:
            return QStringLiteral("stopped");
        case HelperState::failed:
            return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

std::optional<HelperState> helperStateFromRawValue(const QString& text) {
    // A new state must be added to this list as well as to the switch, or its text is never
    // recognised.
    for (HelperState state : {HelperState::starting, HelperState::running, HelperState::stopping,
                              HelperState::suspending, HelperState::stopped, HelperState::failed})
        if (rawValue(state) == text)
            return state;
    return std::nullopt;
}

}  // namespace pelko::helper
