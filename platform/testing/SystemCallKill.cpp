// The filter looks at the system call's number, and at most at one argument's lower 32 bits;
// every other call is allowed.
#include "platform/testing/SystemCallKill.h"

#include "platform/testing/SeccompArchitecture.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelko::testing {

namespace {

// Where the lower 32 bits of a system call's argument lie in what the filter is given.
constexpr std::size_t lowerWordOf(unsigned argument) {
    return offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t) +
           (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(std::uint32_t));
}

// Sets a filter that allows calls of other architectures and numbers, and ends the process at a
// call of the number `call` that `matching` (instructions that end the process or allow the call)
// picks out; none: at every one.
void setFilter(long call, const std::vector<sock_filter>& matching) {
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccompArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    code.insert(code.end(), matching.begin(), matching.end());
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // Without new privileges an ordinary user may set a filter.
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
}

}  // namespace

void killAtSystemCall(long call) {
    setFilter(call, {});
}

void killAtSystemCall(long call, unsigned argument, unsigned bits) {
    setFilter(call, {
                        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(lowerWordOf(argument))),
                        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits),
                        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, bits, 1, 0),
                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                    });
}

}  // namespace pelko::testing
