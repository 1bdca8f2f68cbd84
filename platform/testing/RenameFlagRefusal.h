#pragma once
// Test helper: runs work on a thread of its own that sees the file system as a network or FUSE
// volume does: a rename with any flag (RENAME_NOREPLACE…) fails with `renameError`, and, when
// `linkError` is given, so does every hard link. A seccomp filter does it, so the code under test
// runs unchanged; it holds for that thread only and for every process started from it (quenby,
// the helper, the guest), and ends with the thread.

#include <functional>

namespace pelko::testing {

// All zero: nothing is refused, as on a local disk.
struct RenameFlagRefusal {
    int renameError = 0;
    int linkError = 0;  // 0: links work
};

// Runs `work` to its end on such a thread. A filter that cannot be set fails the test.
void runRefusingRenameFlags(const RenameFlagRefusal& refusal, const std::function<void()>& work);

}  // namespace pelko::testing
