#pragma once
// Whether an item of the helper's menu bar is enabled, and its check mark, from the helper's
// state and the clipboard settings.

#include <QString>

#include <optional>

namespace pelko::helper {

struct HelperMenuValidation {
    // The state's raw text ("starting", "running", …).
    QString state;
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
    // By the name of the item's action; an unknown action stays enabled.
    Verdict validate(const QString& action) const;
};

}  // namespace pelko::helper
