#pragma once
// How the machine boots. A macOS guest boots through its own firmware, which the
// macOS boot loader stands for; it has no settings.

namespace pelko::platform {

class BootLoader {
public:
    virtual ~BootLoader() = default;
};

class MacOSBootLoader : public BootLoader {};

}  // namespace pelko::platform
