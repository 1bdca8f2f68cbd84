// Anchors the interface's virtual table in the framework.

#include "kit/protocol/PelkoClientProtocol.h"

namespace pelko::kit {

PelkoClientProtocol::~PelkoClientProtocol() = default;

}  // namespace pelko::kit
