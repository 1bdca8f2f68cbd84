#pragma once
// Test helper: runs a piece of a test as someone whom file modes bind. Root passes every mode, so
// a fault that only a mode can cause (a folder of mode 000 that its owner cannot open) shows only
// to an ordinary user: under root the piece runs as the user nobody.

#include <filesystem>
#include <functional>
#include <string>

namespace pelko::testing {

// Runs `body` in a child process: as this user, or, under root, as the user nobody, with
// `folder` and all in it handed over to nobody first; with at most `descriptors` open at once when
// given (0: as many as this process may). What the body returns (empty when all held) or the text
// of what it throws comes back; a child that ends otherwise comes back as a sentence.
std::string runUnprivileged(const std::filesystem::path& folder, const std::function<std::string()>& body,
                            int descriptors = 0);

}  // namespace pelko::testing
