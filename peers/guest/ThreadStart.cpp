// Only a refusal of the host's (EAGAIN: no task to be had) is tried again; it is let go at once
// when a task ends, so a few short waits cover what a program's ending frees.
#include "peers/guest/ThreadStart.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace pelko::guest {

bool startThread(const std::function<void()>& work) {
    auto pause = std::chrono::milliseconds(5);
    for (int attempt = 0;; ++attempt) {
        try {
            std::thread(work).detach();
            return true;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::resource_unavailable_try_again || attempt == 6)
                return false;
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace pelko::guest
