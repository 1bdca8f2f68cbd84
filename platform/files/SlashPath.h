#pragma once
// Paths as "/"-separated text, relative ("a/b") or absolute ("/a/b"): the folder that holds one,
// and whether one lies at or under another. Text only: nothing is looked up on a file system.

#include <string>
#include <string_view>

namespace pelko::platform {

// The path without its last part: "a/b/c" gives "a/b", a path of one part gives "", "/a" gives ""
// as well (the root's own path is the caller's to give).
std::string parentOf(std::string_view path);

// Whether `path` is `folder` itself or lies anywhere under it: "a/b" is under "a" but "ab" is not.
// Every path lies under "" (the top of a relative tree) and every absolute one under "/".
bool isAtOrUnder(std::string_view path, std::string_view folder);

}  // namespace pelko::platform
