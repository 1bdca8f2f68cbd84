// A forward the user removed and added again between two saves counts as added: it runs, so it
// is saved as it runs now.
#include "helper/runtime/PortForwardRecordUpdate.h"

#include <algorithm>

namespace pelko::helper {

using kit::PortForwardConfig;

namespace {

bool hasHostPort(const std::vector<PortForwardConfig>& forwards, std::uint16_t hostPort) {
    return std::any_of(forwards.begin(), forwards.end(),
                       [hostPort](const PortForwardConfig& forward) { return forward.hostPort == hostPort; });
}

}  // namespace

// A removal is decided by host port alone, but an add by comparing the whole forward. When 8080 to
// 80 is replaced by 8080 to 8081, port 8080 still runs, so it is not in removedHostPorts, while
// the new forward is in added and applied() can put it in the old one's place.
PortForwardRecordUpdate PortForwardRecordUpdate::between(
    const std::vector<PortForwardConfig>& runningAtLastSave,
    const std::vector<PortForwardConfig>& runningNow) {
    PortForwardRecordUpdate update;
    for (const auto& forward : runningAtLastSave)
        if (!hasHostPort(runningNow, forward.hostPort))
            update.removedHostPorts.insert(forward.hostPort);
    for (const auto& forward : runningNow)
        if (std::find(runningAtLastSave.begin(), runningAtLastSave.end(), forward) == runningAtLastSave.end())
            update.added.push_back(forward);
    return update;
}

std::vector<PortForwardConfig> PortForwardRecordUpdate::applied(std::vector<PortForwardConfig> saved) const {
    std::erase_if(saved, [this](const PortForwardConfig& forward) {
        return removedHostPorts.contains(forward.hostPort);
    });
    for (const auto& forward : added) {
        const auto same = [&forward](const PortForwardConfig& candidate) {
            return candidate.hostPort == forward.hostPort;
        };
        // The first saved forward on the port gives the new one its position, and any later ones
        // on that port are erased. With 2222 to 22 and 2222 to 23 saved, adding 2222 to 24 leaves
        // one entry. The iterator stays valid because overwriting an element does not reallocate.
        const auto first = std::find_if(saved.begin(), saved.end(), same);
        if (first == saved.end()) {
            saved.push_back(forward);
            continue;
        }
        *first = forward;
        saved.erase(std::remove_if(first + 1, saved.end(), same), saved.end());
    }
    return saved;
}

}  // namespace pelko::helper
