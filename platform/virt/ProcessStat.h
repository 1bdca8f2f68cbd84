#pragma once
// What /proc/<pid>/stat (or a thread's /proc/<pid>/task/<tid>/stat) says of a process's state and
// parent.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace pelko::platform {

struct ProcessStat {
    char state = '?';  // 'R', 'S', 'T' (stopped), 'Z' (zombie) …
    pid_t parent = 0;

    bool operator==(const ProcessStat&) const = default;
};

// Nothing when the file is gone (the process ended) or does not read as a stat line.
std::optional<ProcessStat> readProcessStat(const std::filesystem::path& statFile);

}  // namespace pelko::platform
