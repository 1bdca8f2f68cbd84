#pragma once
// Test helper: ends this process (as SIGSYS does, never to be caught) at its first system call of a
// kind, so that a test cuts work short at the very step it names, whatever the load: a seccomp
// filter does it, set on the calling thread and every thread it starts afterwards.

namespace pelko::testing {

// `call`: a system call's number (SYS_fchmod, …). A filter that cannot be set fails the test.
void killAtSystemCall(long call);
// The same at the first such call whose argument `argument` (0 for the first) has every bit of
// `bits` set: (SYS_unlinkat, 2, AT_REMOVEDIR) ends it as it removes a folder, not as it removes a
// file.
void killAtSystemCall(long call, unsigned argument, unsigned bits);

}  // namespace pelko::testing
