#pragma once
// What ends the guest's programs and tidies its runtime folder however the guest ends, a SIGKILL
// included: a small process of the guest's session that waits for the guest to go, then ends
// every process left in the guest's cage (GuestCage; its warden may have been killed first), in
// that session, and those the guest entrusted to it, and, when it holds the address's
// reservation, removes the runtime folder before the address is given back.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

class GuestKeeper {
public:
    GuestKeeper() = delete;

    // Makes the guest the leader of a session of its own (its commands then belong to it) and
    // starts the keeper beside it, handing it the reservation. Throws GuestError.
    static void start(const std::filesystem::path& runtime, std::optional<int> reservation);

    // The keeper's own program: `keep --runtime DIR --session PID [--reserved]`. Returns the exit
    // status.
    static int run(const std::vector<std::string>& arguments);

    // Hands the keeper these processes (pidfds), to end with the session should the guest end
    // before they do: programs frozen for a save, which a killed guest can no longer end. Nothing
    // without a keeper.
    static void entrust(const std::vector<int>& pidfds);

    // Ends every other process of the session, repeating while new ones appear (a program may
    // fork while it is being ended), for at most a few seconds.
    static void endSession(pid_t session);
};

}  // namespace pelko::guest
