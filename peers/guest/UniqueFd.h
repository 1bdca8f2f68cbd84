#pragma once
// The guest's descriptors have the platform's owner.

#include "platform/files/UniqueFd.h"

namespace pelko::guest {

using UniqueFd = platform::UniqueFd;

}  // namespace pelko::guest
