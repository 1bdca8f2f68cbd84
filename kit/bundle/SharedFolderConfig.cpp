// JSON form and path normalization of one shared folder.
#include "kit/bundle/SharedFolderConfig.h"

#include "kit/bundle/PathStandardization.h"

namespace pelko::kit {

bool SharedFolderConfig::normalize() {
    std::string absolute = standardizedAbsolutePath(path);
    // Compared as text, so a mere change of spelling for the same folder also returns true.
    if (absolute == path)
        return false;
    path = std::move(absolute);
    return true;
}

SharedFolderConfig SharedFolderConfig::decode(const ConfigJSON::Object& object) {
    // Filled by position, so the order must follow the members' declaration. All three keys are
    // read as required; the members' defaults never stand in.
    return {object.required<QUuid>("id"), object.required<std::string>("path"),
            object.required<bool>("readOnly")};
}

nlohmann::json SharedFolderConfig::encode() const {
    auto object = nlohmann::json::object();
    ConfigJSON::put(object, "id", id);
    ConfigJSON::put(object, "path", path);
    ConfigJSON::put(object, "readOnly", readOnly);
    return object;
}

}  // namespace pelko::kit
