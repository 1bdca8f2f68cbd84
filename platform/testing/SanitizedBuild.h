#pragma once
// Test helper: what a build with the sanitizers (PELKO_SANITIZE, which builds AddressSanitizer and
// UndefinedBehaviorSanitizer together; the compiler tells of the first only) cannot check.

#include "platform/virt/AddressSanitizer.h"

namespace pelko::testing {

// UndefinedBehaviorSanitizer learns whether an object's vtable can be read by writing it into a
// pipe it opens. In a process that holds every descriptor it can open none, and then reports any
// object whose type it had not checked before as one with an invalid vptr, and ends the process.
// A test that takes every descriptor on purpose runs in the ordinary build only.
inline constexpr bool typeChecksNeedAFreeDescriptor = platform::builtWithAddressSanitizer;

}  // namespace pelko::testing
