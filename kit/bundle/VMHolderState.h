#pragma once
// What the application-managed process that holds a VM's lock is doing with the VM, published
// beside the lock in "<bundle>/.holder-state" as one line, "<pid> <state>": the library and
// quenby see from the lock only that the VM is held, and a helper on its way out (suspending, or
// waiting on its last alert) must not read as running there. The record is input like the rest
// of the bundle: it counts only while it names the lock's live holder.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelko::kit {

class VMFileLayout;
class VMLockOwner;

enum class VMHolderState { starting, running, suspending, stopping };

// The helper's state texts for the four ("starting", "running", "suspending", "stopping");
// nothing for any other text.
std::optional<VMHolderState> vmHolderStateFromRawValue(std::string_view rawValue);
std::string_view rawValue(VMHolderState state);

// Replaces the record with `state` for process `pid`; FileSystemError on failure.
void writeVMHolderState(const VMFileLayout& layout, std::int32_t pid, VMHolderState state);
// Deletes the record; every error, a missing file included, is ignored.
void removeVMHolderState(const VMFileLayout& layout);
// What `holder`, the lock's live owner, says it does: nothing unless it is application-managed
// and the record is well formed and names its process.
std::optional<VMHolderState> readVMHolderState(const VMFileLayout& layout, const VMLockOwner& holder);

}  // namespace pelko::kit
