#pragma once
// A small JSON record one helper process leaves for the next one of the same VM in the user's
// private runtime folder, read once: the next start takes it and it is gone, as it is when what
// stands in its place is no record at all.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::helper::RuntimeFolderRecord {

// Replaces the record `name` in the folder, whole or not at all, never writing through a link.
// Throws std::system_error: "The runtime folder cannot be opened", or `unwritten` when the record
// cannot be written.
void save(const std::filesystem::path& folder, const std::string& name, const nlohmann::json& record,
          const std::string& unwritten);

// Reads the record `name` and removes it. None when there is none, or what stands there is no
// JSON in a regular file of at most `largestFile` bytes (a link is never followed); it is removed
// all the same, as it stands.
std::optional<nlohmann::json> take(const std::filesystem::path& folder, const std::string& name,
                                   std::size_t largestFile);

// Removes the record `name`, if any.
void discard(const std::filesystem::path& folder, const std::string& name);

}  // namespace pelko::helper::RuntimeFolderRecord
