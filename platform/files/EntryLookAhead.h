#pragma once
// Looks at a folder's entries ahead of a walk, on a few threads of its own: a look (fstatat) costs
// the kernel a few microseconds, mostly waiting on memory, which a million entries make seconds on
// one thread. The walk never waits on a helper for long: an entry no helper has looked at yet it
// looks at itself, and one a helper is looking at it waits for a moment, then looks at itself.

#include "platform/files/UniqueFd.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::platform {

class EntryLookAhead {
public:
    // The entries of one folder to look at, in the order the walk meets them.
    class Batch;

    explicit EntryLookAhead(std::size_t helpers);
    ~EntryLookAhead();
    EntryLookAhead(const EntryLookAhead&) = delete;
    EntryLookAhead& operator=(const EntryLookAhead&) = delete;

    // Has the helpers look at `names` of the folder open as `folder` (through a descriptor of the
    // batch's own, so the walk may close its own meanwhile), each as it stands, never through a
    // link; the batch before is given up. Nothing when the folder cannot be opened again: the walk
    // then looks at each entry itself.
    std::shared_ptr<Batch> start(int folder, const std::vector<std::string>& names, std::size_t from,
                                 std::size_t to);

    // The status of the batch's entry `index` (counted from its first) into `status`: 0, or the
    // error number of the look.
    static int look(Batch& batch, std::size_t index, struct stat& status);

private:
    void help();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<Batch> m_current;
    bool m_stopping = false;
    std::vector<std::thread> m_helpers;
};

}  // namespace pelko::platform
