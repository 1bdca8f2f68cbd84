#pragma once
// A host path in a control request, with its exact bytes. JSON text holds only UTF-8, so a path
// that is not UTF-8 goes as {"bytes": "<base64 of the path>"}; any other stays a plain string, the
// form every peer and tool already writes and reads.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace pelko::platform {

nlohmann::json encodeHostPath(const std::filesystem::path& path);

// The path either form names; nothing for any other value or for bytes holding a NUL.
std::optional<std::filesystem::path> decodeHostPath(const nlohmann::json& value);

}  // namespace pelko::platform
