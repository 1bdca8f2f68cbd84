/*
 * Turns a lock holder's state into a one-line record and back. Both directions search the same
 * table, so a state that was written reads back as itself. Reading checks the record step by step
 * and gives nothing at the first step that fails, without telling the causes apart, while a failed
 * write reaches the caller as an exception.
 */
#include "kit/bundle/VMHolderState.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/text/NumberText.h"

#include <array>
#include <string>
#include <utility>

namespace pelko::kit {

namespace {

constexpr std::array<std::pair<VMHolderState, std::string_view>, 4> rawValues = {{
    {VMHolderState::starting, "starting"},
    {VMHolderState::running, "running"},
    {VMHolderState::suspending, "suspending"},
    {VMHolderState::stopping, "stopping"},
}};

// One short line; anything longer is no record.
constexpr std::size_t recordSizeLimit = 64;

}  // namespace

std::optional<VMHolderState> vmHolderStateFromRawValue(std::string_view rawValue) {
    for (const auto& [state, text] : rawValues)
        if (text == rawValue)
            return state;
    return std::nullopt;
}

std::string_view rawValue(VMHolderState state) {
    for (const auto& [known, text] : rawValues)
        if (known == state)
            return text;
    // Reached for a value outside the enumeration; a record written with this empty text would
    // read back as nothing.
    return {};
}

void writeVMHolderState(const VMFileLayout& layout, std::int32_t pid, VMHolderState state) {
    // Like the lock, it means nothing after a crash of the machine: no flush.
    writeFileAtomically(layout.holderStateURL(), std::to_string(pid) + " " + std::string(rawValue(state)) + "\n",
                        WriteDurability::unsynced);
}

void removeVMHolderState(const VMFileLayout& layout) {
    std::error_code ignored;
    std::filesystem::remove(layout.holderStateURL(), ignored);
}

std::optional<VMHolderState> readVMHolderState(const VMFileLayout& layout, const VMLockOwner& holder) {
    if (!holder.isEmbedded())
        return std::nullopt;
    std::string record;
    try {
        record = readFileContents(layout.holderStateURL(), recordSizeLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Refuses a record that was cut short, and an empty one too, which keeps size() - 1 below from
    // wrapping around.
    if (!record.ends_with('\n'))
        return std::nullopt;
    const std::string_view line = std::string_view(record).substr(0, record.size() - 1);
    // The first space splits the line: "4242 stopping" gives 4242 and "stopping". A second space
    // would stay in the state's text, which then matches no table entry.
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto pid = platform::parseDecimal<std::int32_t>(line.substr(0, space));
    if (!pid || *pid != holder.pid())
        return std::nullopt;
    return vmHolderStateFromRawValue(line.substr(space + 1));
}

}  // namespace pelko::kit
