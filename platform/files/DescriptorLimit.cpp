/*
 * Reads both limits and writes them back with only the soft one changed, which needs no privilege
 * because the hard limit stays put.
 */
#include "platform/files/DescriptorLimit.h"

#include <sys/resource.h>

namespace pelko::platform {

bool raiseDescriptorLimitToMaximum() {
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        return false;
    if (descriptors.rlim_cur == descriptors.rlim_max)
        return true;
    descriptors.rlim_cur = descriptors.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &descriptors) == 0;
}

}  // namespace pelko::platform
