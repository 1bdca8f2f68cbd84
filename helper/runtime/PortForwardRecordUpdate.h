#pragma once
// What the user changed in the running port forwards between two saves, applied to the saved
// list. Only the running forwards are known to the helper, so a save that wrote them alone would
// drop every saved forward that does not run (disabled, host port taken, every one in bridged
// mode); applying the change instead keeps the rest of the record as it is.

#include "kit/bundle/PortForwardConfig.h"

#include <cstdint>
#include <set>
#include <vector>

namespace pelko::helper {

struct PortForwardRecordUpdate {
    // Host ports that ran at the last save and run no more: the user removed them.
    std::set<std::uint16_t> removedHostPorts;
    // Forwards that run now and did not at the last save, in their running order: the user
    // added them.
    std::vector<kit::PortForwardConfig> added;

    // Forwards are told apart by their host port, as the running ones are.
    static PortForwardRecordUpdate between(const std::vector<kit::PortForwardConfig>& runningAtLastSave,
                                           const std::vector<kit::PortForwardConfig>& runningNow);

    // The saved list without the removed forwards, with each added one in place of a saved
    // forward of the same host port (so no host port is saved twice) or else at the end.
    std::vector<kit::PortForwardConfig> applied(std::vector<kit::PortForwardConfig> saved) const;

    bool operator==(const PortForwardRecordUpdate&) const = default;
};

}  // namespace pelko::helper
