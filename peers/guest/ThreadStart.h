#pragma once
// A thread of the guest's own for one piece of work, where the host may refuse a thread for a
// moment (the tasks of a cage or of the user all taken): a refusal is tried again for a short
// while and then told to the caller, who refuses what it was for; never an abort.

#include <functional>

namespace pelko::guest {

// Starts `work` on a detached thread; false when none could be had (`work` then never runs).
bool startThread(const std::function<void()>& work);

}  // namespace pelko::guest
