#pragma once
// The machine's keyboards; a USB keyboard is the one kind.

namespace pelko::platform {

class KeyboardConfiguration {
public:
    virtual ~KeyboardConfiguration() = default;
};

class USBKeyboardConfiguration : public KeyboardConfiguration {};

}  // namespace pelko::platform
