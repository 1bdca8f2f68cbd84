#pragma once
// Paths as "/"-separated text, relative ("a/b") or absolute ("/a/b"): the folder that holds one,
// whether one lies at or under another, and sets of them in an order that keeps each folder's paths
// together. Text only: nothing is looked up on a file system.

#include <set>
#include <string>
#include <string_view>

namespace pelko::platform {

// The path without its last part: "a/b/c" gives "a/b", a path of one part gives "", "/a" gives ""
// as well (the root's own path is the caller's to give).
std::string parentOf(std::string_view path);

// Whether `path` is `folder` itself or lies anywhere under it: "a/b" is under "a" but "ab" is not.
// Every path lies under "" (the top of a relative tree) and every absolute one under "/".
bool isAtOrUnder(std::string_view path, std::string_view folder);

// Whether `path` is a plain relative path, which leads nowhere outside the folder it is taken from:
// "/"-separated, with no empty, "." or ".." part and no NUL ("a/b" is, "", "/a", "a//b" and "a/.."
// are not).
bool isPlainRelativePath(std::string_view path);

// Orders paths folder by folder, as a walk in byte order of names meets them: a folder comes right
// before what it holds, and what it holds before a sibling whose name only starts with its own
// ("a", "a/b", "a.txt"; byte order would put "a.txt" between "a" and "a/b"). What lies at or under
// a path is thus one run of a set so ordered.
struct ByFolders {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using SlashPathSet = std::set<std::string, ByFolders>;

// Whether `path` is one of `folders` or lies under one, in one look-up: `folders` holds no path
// under another of its paths.
bool isAtOrUnderAny(const SlashPathSet& folders, std::string_view path);
// Whether `path` is one of `paths` or a folder above one, in one look-up.
bool isAtOrAboveAny(const SlashPathSet& paths, std::string_view path);
// Removes `folder` and every path under it from `paths`.
void eraseAtOrUnder(SlashPathSet& paths, std::string_view folder);
// Adds `folder` to `folders` kept as isAtOrUnderAny takes them, none under another: nothing when it
// lies at or under one of them already, else in place of those under it. Whether it was added.
bool insertOutermost(SlashPathSet& folders, std::string folder);

}  // namespace pelko::platform
