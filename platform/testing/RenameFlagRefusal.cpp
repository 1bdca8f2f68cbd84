// The filter looks at the system call's number and, for renameat2, its flags argument; everything
// else is allowed. Filters outlive nothing but their thread and its children.
#include "platform/testing/RenameFlagRefusal.h"

#include "platform/testing/SeccompArchitecture.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace pelko::testing {

namespace {

// The error number shares one 32-bit value with the action, so it is masked to the low 16 bits and
// cannot change the action.
constexpr unsigned errnoAction(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
}

// The low word of the fifth argument (renameat2's flags) on a little-endian machine.
constexpr unsigned flagsOffset = offsetof(seccomp_data, args) + 4 * sizeof(__u64);

// Jump offsets count the instructions to skip after the current one: "1, 0" skips one on a match
// and none otherwise. A call of another architecture is allowed before its number is looked at,
// because the numbers mean other calls there.
std::vector<sock_filter> program(const RenameFlagRefusal& refusal) {
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccompArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    if (refusal.linkError != 0) {
        for (const long call : {long(SYS_linkat)
#ifdef SYS_link
                                ,
                                long(SYS_link)
#endif
             }) {
            // A mismatch skips the return below and leaves the call's number loaded for the next
            // comparison.
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
            code.push_back(BPF_STMT(BPF_RET | BPF_K, errnoAction(refusal.linkError)));
        }
    }
    if (refusal.renameError == 0) {
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        return code;
    }
    // This block comes last because loading the flags replaces the number that the link checks
    // compare. With flags 0 the jump falls through to the allowing return; with RENAME_NOREPLACE,
    // which is 1, it skips that return and reaches the error.
    const std::vector<sock_filter> renames = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, errnoAction(refusal.renameError)),
    };
    code.insert(code.end(), renames.begin(), renames.end());
    return code;
}

}  // namespace

// A seccomp filter cannot be taken off again, so it is set on a thread that ends with the work. An
// exception must not leave `work`, as it would end the whole process.
void runRefusingRenameFlags(const RenameFlagRefusal& refusal, const std::function<void()>& work) {
    std::thread thread([&] {
        if (refusal.renameError == 0 && refusal.linkError == 0) {
            work();  // a local disk
            return;
        }
        std::vector<sock_filter> code = program(refusal);
        const sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
        // An unprivileged thread may set a filter only after giving up new privileges. The flags
        // argument of 0 leaves the process's other threads unfiltered.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
            ADD_FAILURE() << "the rename filter cannot be set: " << std::strerror(errno);
            return;
        }
        work();
    });
    thread.join();
}

}  // namespace pelko::testing
