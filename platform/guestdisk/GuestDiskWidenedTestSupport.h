#pragma once
// What the tests of widened modes share: a commit killed while it holds a guest's shut entry open.

#include <filesystem>

namespace pelko::platform::testing {

// Commits the working copy `root` into `disk` in a child that is killed (SIGKILL) at its first
// write of file bytes into the disk, while the entry being read is open: the disk's bytes start at
// half its size (at least 32 MiB), which the child may not write past. True when it was killed so.
bool commitKilledWhileReading(const std::filesystem::path& disk, const std::filesystem::path& root);

}  // namespace pelko::platform::testing
