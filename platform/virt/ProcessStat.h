#pragma once
// What /proc/<pid>/stat (or a thread's /proc/<pid>/task/<tid>/stat) says of a process's state,
// parent and start.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace pelko::platform {

struct ProcessStat {
    char state = '?';  // 'R', 'S', 'T' (stopped), 'Z' (zombie) …
    pid_t parent = 0;
    // Clock ticks from the host's boot to the process's start: with its number, it names one process
    // however often the number is given out again. 0 where the line does not go that far.
    unsigned long long startTime = 0;

    bool operator==(const ProcessStat&) const = default;
};

// Nothing when the file is gone (the process ended) or does not read as a stat line.
std::optional<ProcessStat> readProcessStat(const std::filesystem::path& statFile);

}  // namespace pelko::platform
