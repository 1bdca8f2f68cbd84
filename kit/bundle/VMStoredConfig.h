#pragma once
// The record of one VM bundle, its "config.json": the one place where the applications, the
// helper processes and quenby share a VM's settings and state.

#include "kit/bundle/ConfigJSON.h"
#include "kit/bundle/ISO8601Date.h"
#include "kit/bundle/NetworkConfig.h"
#include "kit/bundle/PortForwardConfig.h"
#include "kit/bundle/SharedFolderConfig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::kit {

class VMFileLayout;

// Build with designated initializers in field order; the optional fields may be left out.
struct VMStoredConfig {
    std::int64_t version = 1;  // carried along; nothing reads it
    Date createdAt{};
    Date modifiedAt{};  // every save sets it
    std::int64_t cpus = 0;
    std::uint64_t memoryBytes = 0;
    std::uint64_t diskBytes = 0;
    std::string restoreImagePath{};  // absolute, standardized
    // The four machine files, relative to the bundle. Informational only: the machine is
    // built from their fixed names.
    std::string hardwareModelPath{};
    std::string machineIdentifierPath{};
    std::string auxiliaryStoragePath{};
    std::string diskPath{};
    std::optional<std::string> sharedFolderPath{};  // the single shared folder of older records
    bool sharedFolderReadOnly = false;
    std::vector<SharedFolderConfig> sharedFolders{};
    bool installed = false;
    std::optional<std::string> lastInstallBuild{};
    std::optional<std::string> lastInstallVersion{};
    std::optional<Date> lastInstallDate{};
    // Stored under "name" by old records; normalization drops it, so it is never written back.
    std::optional<std::string> legacyName{};
    bool isSuspended = false;  // "suspend.vzvmsave" is to be restored at the next start
    std::optional<std::string> macAddress{};
    std::vector<PortForwardConfig> portForwards{};
    std::optional<NetworkConfig> networkConfig{};  // absent means NAT
    // Fields that only the applications' presentation of the VM uses; carried, never read here.
    std::optional<std::string> iconMode{};
    std::optional<double> windowWidth{};
    std::optional<double> windowHeight{};
    std::optional<double> windowX{};
    std::optional<double> windowY{};
    std::optional<bool> windowFullScreen{};
    std::optional<std::uint32_t> windowDisplayID{};

    // Migrates stored paths (machine files relative to the bundle, the other paths absolute and
    // standardized) and drops the legacy name. Returns whether anything changed; a second call
    // returns false. Reads only the layout's bundle URL; touches no file.
    bool normalize(const VMFileLayout& layout);

    // The whole record or JSONCodingError; a partial record is never returned.
    static VMStoredConfig decodeJSON(std::string_view text);
    // The file's bytes: pretty-printed, sorted keys, "\/" escapes, absent optionals left out.
    std::string encodeJSON() const;

    static VMStoredConfig decode(const ConfigJSON::Object& object);
    nlohmann::json encode() const;

    bool operator==(const VMStoredConfig&) const = default;
};

}  // namespace pelko::kit
