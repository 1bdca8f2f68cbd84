#include "peers/guest/AgentReplies.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::guest {

std::string jsonReply(const nlohmann::json& value, kit::HTTPStatus status) {
    return kit::HTTPUtilities::buildJSONResponse(kit::WireCoding::dump(value), status);
}

std::string okReply() {
    return jsonReply({{"ok", true}});
}

std::string withHeaders(std::string response,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string lines;
    for (const auto& [name, value] : headers)
        lines += name + ": " + value + "\r\n";
    response.insert(response.find("\r\n\r\n") + 2, lines);
    return response;
}

}  // namespace pelko::guest
