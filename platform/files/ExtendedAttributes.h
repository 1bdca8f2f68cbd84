#pragma once
// Extended attributes. An attribute the system names "N" is stored as "user.N",
// the namespace an unprivileged user may write on Linux.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

// Throws std::filesystem::filesystem_error.
void setExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                          const std::string& value);
std::optional<std::string> extendedAttribute(const std::filesystem::path& path, const std::string& name);
// Names as stored (with their namespace prefix); links are not followed.
std::vector<std::string> extendedAttributeNames(const std::filesystem::path& path);

// Removes every attribute we may remove from the item and, for a folder, from
// everything inside it; links themselves are not followed.
void removeExtendedAttributesRecursively(const std::filesystem::path& path);

}  // namespace pelko::platform
