#pragma once
// Test helper: a file's bytes read and written whole, and an entry's mode, for the tests that
// compare what a file holds before and after an operation.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace pelko::testing {

// All the bytes of the file (empty when there is none or it cannot be read).
std::string fileContents(const std::filesystem::path& file);

// Makes the file hold `bytes`, with the folders above it made first.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The permission bits of the entry itself, never followed through a link; mode_t(-1) when there is
// none.
mode_t modeOf(const std::filesystem::path& entry);

}  // namespace pelko::testing
