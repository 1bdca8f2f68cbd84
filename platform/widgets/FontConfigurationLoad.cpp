#include "platform/widgets/FontConfigurationLoad.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace pelko::platform {

FontConfigurationLoad::FontConfigurationLoad() {
    try {
        m_thread = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to be had: Qt reads the configuration itself, as it would have.
    }
}

FontConfigurationLoad::~FontConfigurationLoad() {
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace pelko::platform
