// JSON form and path migration of the bundle record.
#include "kit/bundle/VMStoredConfig.h"

#include "kit/bundle/PathStandardization.h"
#include "kit/bundle/VMFileLayout.h"

namespace pelko::kit {

namespace {

// An absolute machine-file path becomes relative to the bundle when it lies inside it, and
// its bare file name otherwise (a moved bundle, or a file outside it).
bool relativizeMachineFilePath(std::string& value, const std::string& bundleRoot) {
    // An empty or already relative value stays as it is, and so does "~/disk.img", which does not
    // begin with a slash. Testing for empty first is what allows the call to front().
    if (value.empty() || value.front() != '/')
        return false;
    const std::string standardized = standardizedPath(value);
    // The closing slash limits the match to whole path components: "/a/Dev.PelkoVM2/disk.img" does
    // not lie inside "/a/Dev.PelkoVM". A root of "/" already ends in one.
    const std::string prefix = bundleRoot == "/" ? bundleRoot : bundleRoot + "/";
    // With the root "/a/Dev.PelkoVM", "/a/Dev.PelkoVM/images/disk.img" becomes "images/disk.img",
    // while "/old/Dev.PelkoVM/disk.img" becomes "disk.img". The size test makes sure that
    // something is left after the prefix, so the result of the cut is not empty.
    std::string relative = standardized.size() > prefix.size() && standardized.starts_with(prefix)
                               ? standardized.substr(prefix.size())
                               : lastPathComponent(value);
    if (relative == value)
        return false;
    value = std::move(relative);
    return true;
}

// Rewrites the path in place and reports whether its text differs. A path already in standard form
// gives false, which lets a second normalization report no change.
bool makeAbsolute(std::string& path) {
    std::string absolute = standardizedAbsolutePath(path);
    if (absolute == path)
        return false;
    path = std::move(absolute);
    return true;
}

}  // namespace

bool VMStoredConfig::normalize(const VMFileLayout& layout) {
    // The root gets the same standard form as the paths compared with it; otherwise a ".." or a
    // doubled slash in the bundle URL would make inside paths look like outside ones.
    const std::string root = standardizedPath(layout.bundleURL().string());
    bool changed = false;
    // The pointers let one loop edit the four members themselves. Here and below, "|=" runs the
    // call on its right whatever the flag holds; a short-circuiting "||" would leave the remaining
    // paths unmigrated after the first change.
    for (std::string* field : {&auxiliaryStoragePath, &diskPath, &hardwareModelPath, &machineIdentifierPath})
        changed |= relativizeMachineFilePath(*field, root);
    changed |= makeAbsolute(restoreImagePath);
    if (sharedFolderPath)
        changed |= makeAbsolute(*sharedFolderPath);
    for (auto& folder : sharedFolders)
        changed |= folder.normalize();
    // Dropping the name is a change in itself, so the result is true even if every path was
    // already in order.
    if (legacyName) {
        legacyName.reset();
        return true;
    }
    return changed;
}

// Parsing and decoding both report failure by throwing, so the caller gets either a complete
// record or none. Paths are left as stored and the legacy name is kept; migrating them is up to
// normalize().
VMStoredConfig VMStoredConfig::decodeJSON(std::string_view text) {
    return ConfigJSON::decode<VMStoredConfig>(ConfigJSON::parse(text), "");
}

std::string VMStoredConfig::encodeJSON() const {
    return ConfigJSON::prettyText(encode());
}

// A required member must be present and not null, while an optional one may be either missing or
// null. Where value_or follows, absence turns into an empty list or false, and the record no
// longer tells the two apart. A new field needs an entry here, at the place of its declaration
// because designated initializers must keep that order, and another in encode(), or it is lost
// when the record is saved.
VMStoredConfig VMStoredConfig::decode(const ConfigJSON::Object& o) {
    return {
        .version = o.required<std::int64_t>("version"),
        .createdAt = o.required<Date>("createdAt"),
        .modifiedAt = o.required<Date>("modifiedAt"),
        .cpus = o.required<std::int64_t>("cpus"),
        .memoryBytes = o.required<std::uint64_t>("memoryBytes"),
        .diskBytes = o.required<std::uint64_t>("diskBytes"),
        .restoreImagePath = o.required<std::string>("restoreImagePath"),
        .hardwareModelPath = o.required<std::string>("hardwareModelPath"),
        .machineIdentifierPath = o.required<std::string>("machineIdentifierPath"),
        .auxiliaryStoragePath = o.required<std::string>("auxiliaryStoragePath"),
        .diskPath = o.required<std::string>("diskPath"),
        .sharedFolderPath = o.optional<std::string>("sharedFolderPath"),
        .sharedFolderReadOnly = o.required<bool>("sharedFolderReadOnly"),
        .sharedFolders = o.optional<std::vector<SharedFolderConfig>>("sharedFolders")
                             .value_or(std::vector<SharedFolderConfig>{}),
        .installed = o.required<bool>("installed"),
        .lastInstallBuild = o.optional<std::string>("lastInstallBuild"),
        .lastInstallVersion = o.optional<std::string>("lastInstallVersion"),
        .lastInstallDate = o.optional<Date>("lastInstallDate"),
        .legacyName = o.optional<std::string>("name"),
        .isSuspended = o.optional<bool>("isSuspended").value_or(false),
        .macAddress = o.optional<std::string>("macAddress"),
        .portForwards = o.optional<std::vector<PortForwardConfig>>("portForwards")
                            .value_or(std::vector<PortForwardConfig>{}),
        .networkConfig = o.optional<NetworkConfig>("networkConfig"),
        .iconMode = o.optional<std::string>("iconMode"),
        .windowWidth = o.optional<double>("windowWidth"),
        .windowHeight = o.optional<double>("windowHeight"),
        .windowX = o.optional<double>("windowX"),
        .windowY = o.optional<double>("windowY"),
        .windowFullScreen = o.optional<bool>("windowFullScreen"),
        .windowDisplayID = o.optional<std::uint32_t>("windowDisplayID"),
    };
}

// The counterpart of decode(), using the same key for each member. The order of the calls does not
// affect the text, because nlohmann::json keeps object keys sorted. Members that are not optional
// are written even when they hold their default, so an empty list appears as [] and isSuspended as
// false.
nlohmann::json VMStoredConfig::encode() const {
    auto o = nlohmann::json::object();
    ConfigJSON::put(o, "version", version);
    ConfigJSON::put(o, "createdAt", createdAt);
    ConfigJSON::put(o, "modifiedAt", modifiedAt);
    ConfigJSON::put(o, "cpus", cpus);
    ConfigJSON::put(o, "memoryBytes", memoryBytes);
    ConfigJSON::put(o, "diskBytes", diskBytes);
    ConfigJSON::put(o, "restoreImagePath", restoreImagePath);
    ConfigJSON::put(o, "hardwareModelPath", hardwareModelPath);
    ConfigJSON::put(o, "machineIdentifierPath", machineIdentifierPath);
    ConfigJSON::put(o, "auxiliaryStoragePath", auxiliaryStoragePath);
    ConfigJSON::put(o, "diskPath", diskPath);
    ConfigJSON::put(o, "sharedFolderPath", sharedFolderPath);
    ConfigJSON::put(o, "sharedFolderReadOnly", sharedFolderReadOnly);
    ConfigJSON::put(o, "sharedFolders", sharedFolders);
    ConfigJSON::put(o, "installed", installed);
    ConfigJSON::put(o, "lastInstallBuild", lastInstallBuild);
    ConfigJSON::put(o, "lastInstallVersion", lastInstallVersion);
    ConfigJSON::put(o, "lastInstallDate", lastInstallDate);
    // Present only in a record that was decoded and not normalized; writing it lets such a record
    // come out as it was read.
    ConfigJSON::put(o, "name", legacyName);
    ConfigJSON::put(o, "isSuspended", isSuspended);
    ConfigJSON::put(o, "macAddress", macAddress);
    ConfigJSON::put(o, "portForwards", portForwards);
    ConfigJSON::put(o, "networkConfig", networkConfig);
    ConfigJSON::put(o, "iconMode", iconMode);
    ConfigJSON::put(o, "windowWidth", windowWidth);
    ConfigJSON::put(o, "windowHeight", windowHeight);
    ConfigJSON::put(o, "windowX", windowX);
    ConfigJSON::put(o, "windowY", windowY);
    ConfigJSON::put(o, "windowFullScreen", windowFullScreen);
    ConfigJSON::put(o, "windowDisplayID", windowDisplayID);
    return o;
}

}  // namespace pelko::kit
