#pragma once
// Fontconfig reads its configuration files and font caches the first time a font is asked for,
// which Qt does on the main thread while it builds the first window. Begun on a thread of its
// own as the application starts, that reading overlaps the rest of the start, and Qt finds it
// done (fontconfig sets its configuration up once, safely from any thread).

#include <thread>

namespace pelko::platform {

class FontConfigurationLoad {
public:
    FontConfigurationLoad();
    // Waits for the reading to end.
    ~FontConfigurationLoad();

    FontConfigurationLoad(const FontConfigurationLoad&) = delete;
    FontConfigurationLoad& operator=(const FontConfigurationLoad&) = delete;

private:
    std::thread m_thread;
};

}  // namespace pelko::platform
