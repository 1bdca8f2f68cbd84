#pragma once
// The architecture a seccomp filter of this build checks each system call against.

#include <linux/audit.h>

namespace pelko::testing {

#if defined(__x86_64__)
inline constexpr unsigned seccompArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned seccompArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

}  // namespace pelko::testing
