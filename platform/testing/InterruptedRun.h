#pragma once
// Test helper: runs a program as a user would and kills it part-way through its work, at a point
// given by a number, so that a test can walk an operation through every point where it could be
// cut short. Two kinds of point, both real kills of a real process, with no hook in the program:
// - the n-th change it is about to make to the file system (a write, a rename, a removal, a new
//   file or folder, a flush…), found by tracing its system calls; it gets SIGKILL instead, so the
//   change is not made;
// - the moment it would write any file past `n` bytes, as a file-size limit does (SIGXFSZ), which
//   lands inside a long copy.

#include <string>
#include <vector>

namespace pelko::testing {

enum class KillPoint { beforeChange, atFileByte };

struct InterruptedRunResult {
    bool killed = false;  // false: it ended by itself before reaching the point
    int exitCode = -1;    // when it ended by itself
    int changes = 0;      // file-system changes it made (counted when killing before a change)
};

InterruptedRunResult runInterrupted(const std::string& program, const std::vector<std::string>& arguments,
                                    KillPoint kind, long long point,
                                    const std::vector<std::string>& environment);

}  // namespace pelko::testing
