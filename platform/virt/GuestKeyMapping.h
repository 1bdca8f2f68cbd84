#pragma once
// Host keys in the guest's terms: Qt's key codes and modifiers become the key names, characters
// and modifier names that the guest's keyboard takes.

#include "platform/virt/GuestInputEvent.h"

#include <QString>
#include <Qt>

#include <optional>

namespace pelko::platform {

class GuestKeyMapping {
public:
    // The guest's event for a host key, or nothing for keys the guest has no use for (a
    // modifier pressed alone, keys without a name or character). Modifiers map as a host
    // keyboard's do to a Mac's: Meta (the logo key) is "command", Alt is "option".
    static std::optional<GuestKeyEvent> keyEvent(int qtKey, Qt::KeyboardModifiers modifiers,
                                                 const QString& text, bool down);
};

}  // namespace pelko::platform
