#pragma once
// The text of a guest-tools explainer popover: what needs the guest tools and what to do.

#include <QString>

namespace pelko::helper {

struct PelkoToolsInstallExplainer {
    QString title;
    // May hold line feeds.
    QString body;

    bool operator==(const PelkoToolsInstallExplainer&) const = default;
};

}  // namespace pelko::helper
