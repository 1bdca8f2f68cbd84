/*
 * Turns a JSON value into a whole HTTP response, and builds the bare acknowledgement through that
 * same path.
 */
#include "peers/guest/AgentReplies.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::guest {

std::string jsonReply(const nlohmann::json& value, kit::HTTPStatus status) {
    return kit::HTTPUtilities::buildJSONResponse(kit::WireCoding::dump(value), status);
}

std::string okReply() {
    return jsonReply({{"ok", true}});
}


}  // namespace pelko::guest
