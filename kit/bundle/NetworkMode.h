#pragma once
// How a VM's network card is attached, stored as the raw text of its case.

#include <optional>
#include <string>
#include <string_view>

namespace pelko::kit {

enum class NetworkMode { nat, bridged };

// "nat" or "bridged".
std::string rawValue(NetworkMode mode);
// Nothing for any other text.
std::optional<NetworkMode> networkModeFromRawValue(std::string_view rawValue);

}  // namespace pelko::kit
