#pragma once
// The replies the agent's handlers build: JSON records and {"ok": true}.

#include "kit/protocol/HTTPUtilities.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pelko::guest {

std::string jsonReply(const nlohmann::json& value, kit::HTTPStatus status = kit::HTTPStatus::ok);
std::string okReply();

}  // namespace pelko::guest
