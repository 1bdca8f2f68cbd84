#pragma once
// The replies the agent's handlers build: JSON records, {"ok": true}, and extra header lines.

#include "kit/protocol/HTTPUtilities.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pelko::guest {

std::string jsonReply(const nlohmann::json& value, kit::HTTPStatus status = kit::HTTPStatus::ok);
std::string okReply();
// buildResponse writes the four fixed header lines; these go right before the blank line.
std::string withHeaders(std::string response,
                        const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace pelko::guest
