#pragma once
// A cgroup of the host that holds one guest and everything it starts. Nothing in it leaves it by
// forking, however quickly a program's line of descent changes its numbers; its tasks are bounded,
// so that a fork loop inside leaves the host able to start programs; and it is ended as one: no
// fork succeeds once its end has begun, so the end catches every process in it. The warden makes
// it where the host lets it make a cgroup with the pids controller (root on a cgroup v1 host, or a
// cgroup v2 subtree where that controller is handed down); elsewhere the guest runs without one.

#include "platform/virt/ProcessTree.h"

#include <filesystem>
#include <optional>

namespace pelko::platform {

class GuestCage {
public:
    // The most tasks (threads included) the guest and its programs may hold at once: the guest
    // itself needs a few dozen, a desktop's worth of programs a few hundred.
    static constexpr int taskLimit = 1024;

    // A new cage below the pids cgroup of the calling process, bounded to taskLimit, named after
    // the calling process; nothing where the host does not allow one. Cages of ended wardens that
    // are left empty are removed on the way.
    static std::optional<GuestCage> make();
    // The cage the calling process is in (a process the guest started); nothing when it is in
    // none.
    static std::optional<GuestCage> ofThisProcess();

    const std::filesystem::path& folder() const { return m_folder; }

    // Moves the calling process into the cage; false when the host refused.
    bool enter() const;
    // Moves the calling process out of the cage, to the cgroup the cage is in.
    bool leave() const;
    // Ends every process in the cage (SIGKILL) and removes the cage once it is empty; false when
    // one was still in it at the deadline (held up in the kernel: it ends without us, and the cage
    // is removed by the next warden).
    bool end(ProcessTree::Clock::time_point deadline) const;

private:
    explicit GuestCage(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    std::filesystem::path m_folder;
};

}  // namespace pelko::platform
