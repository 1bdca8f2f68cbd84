#pragma once
// The path rules every stored and user-given path goes through: tilde expansion, making
// absolute against the current directory, and lexical standardization (no symlinks resolved).

#include <string>
#include <string_view>

namespace pelko::kit {

// Absolute (a relative path is taken against the current directory), "." components and
// repeated separators removed, each ".." resolved against the component before it, no
// trailing separator. Only the text changes; the disk is not consulted.
std::string standardizedPath(std::string_view path);

// "~" alone or before a "/" is the current user's home; "~name" is that user's home. A user
// that does not exist leaves the text as it is.
std::string expandingTilde(std::string_view path);

// Tilde expanded (an empty expansion keeps the input), then standardized.
std::string standardizedAbsolutePath(std::string_view path);

// The last component; trailing separators are ignored and "/" stays "/".
std::string lastPathComponent(std::string_view path);
// The text after the last "." of the last component, or empty when it has none.
std::string pathExtension(std::string_view path);
// The last component without its extension and the dot before it.
std::string lastPathComponentDeletingExtension(std::string_view path);

}  // namespace pelko::kit
