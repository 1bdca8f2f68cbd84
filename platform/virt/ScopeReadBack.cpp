// Each bound is read where the kernel keeps it: cgroup v1 names (pids.max, cpu.cfs_quota_us over
// cpu.cfs_period_us, memory.limit_in_bytes) or v2 ones (pids.max, cpu.max, memory.max,
// memory.swap.max).
#include "platform/virt/ScopeReadBack.h"

#include "platform/virt/ProcessCgroup.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

// The file's first line; nothing when it cannot be read.
std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream stream(file);
    std::string line;
    // An empty file counts as unreadable, because getline finds nothing to take; a file that
    // starts with a blank line gives an empty string.
    if (!stream || !std::getline(stream, line))
        return std::nullopt;
    return line;
}

// The whole text must be one unsigned decimal number: "max", "-1", an empty text, trailing
// characters and a value past 64 bits all give nothing.
std::optional<std::uint64_t> numberIn(const std::string& text) {
    std::uint64_t number = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::string shown(const std::optional<std::string>& line) {
    return line ? "'" + *line + "'" : "nothing";
}

// Empty when the file reads `expected`, else what it reads.
std::string differs(const fs::path& file, const std::string& expected, const char* bound) {
    const auto line = firstLine(file);
    // An unreadable file gives no line, which equals no text, so it is reported as a difference
    // and never passes for a bound that holds.
    if (line == expected)
        return {};
    return "its " + std::string(bound) + " bound (" + file.string() + ") reads " + shown(line) + ", not '" +
           expected + "'";
}

// The bound holds when the quota is exactly `cpus` periods long: 2 CPUs over a period of 100000
// need a quota of 200000. The caller asks only for cpus above 0, so the conversion to unsigned
// cannot wrap.
std::string cpuDiffers(const fs::path& folder, int cpus) {
    const auto period = firstLine(folder / "cpu.cfs_period_us");
    // The v1 pair decides only when both files can be read; otherwise the check goes on to
    // cpu.max.
    if (const auto quota = firstLine(folder / "cpu.cfs_quota_us"); quota && period) {
        const auto periodNumber = numberIn(*period);
        if (periodNumber && quota == std::to_string(std::uint64_t(cpus) * *periodNumber))
            return {};
        return "its CPU bound (" + (folder / "cpu.cfs_quota_us").string() + ") reads " + shown(quota) +
               " over a period of " + *period + ", not " + std::to_string(cpus) + " periods";
    }
    // cgroup v2: "QUOTA PERIOD".
    const auto max = firstLine(folder / "cpu.max");
    // Without a readable cpu.max both words stay empty, the period is no number, and the message
    // says that it reads nothing. An unlimited "max 100000" fails too, as its quota is not the
    // expected number.
    std::istringstream words(max.value_or(""));
    std::string quota, periodText;
    words >> quota >> periodText;
    const auto periodNumber = numberIn(periodText);
    if (periodNumber && quota == std::to_string(std::uint64_t(cpus) * *periodNumber))
        return {};
    return "its CPU bound (" + (folder / "cpu.max").string() + ") reads " + shown(max) + ", not " +
           std::to_string(cpus) + " periods";
}

std::string memoryDiffers(const fs::path& folder, std::uint64_t bytes) {
    // The kernel keeps a memory bound in whole pages.
    const auto page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    // Rounded down to match: with pages of 4096 bytes, 1000000 bytes are 244 whole pages, so
    // 999424 is expected.
    const std::string expected = std::to_string(bytes / page * page);
    // The presence of the v1 file selects the hierarchy, and its answer is final; the v2 files are
    // then not looked at.
    if (fs::exists(folder / "memory.limit_in_bytes"))
        return differs(folder / "memory.limit_in_bytes", expected, "memory");
    if (std::string why = differs(folder / "memory.max", expected, "memory"); !why.empty())
        return why;
    // Compared only after memory.max has matched, so a memory difference is the one reported when
    // both differ.
    if (fs::exists(folder / "memory.swap.max"))
        return differs(folder / "memory.swap.max", "0", "swap");
    return {};
}

}  // namespace

std::vector<ScopeReadBack::Bound> ScopeReadBack::read(const std::string& unit, const GuestBounds& bounds,
                                                      std::uint64_t tasks) {
    struct Asked {
        const char* name;
        const char* controller;
        bool asked;
        // Gets the folder of the bound's own controller and returns an empty text when the bound
        // holds, else what differs.
        std::function<std::string(const fs::path& folder)> differing;
    };
    // The order here is the order of the result. The lambdas hold references to the arguments,
    // which is sound because they run only within this call.
    const Asked asked[] = {
        {"number of processes", "pids", true,
         [&](const fs::path& folder) {
             return differs(folder / "pids.max", std::to_string(tasks), "tasks");
         }},
        {"CPUs", "cpu", bounds.cpus > 0,
         [&](const fs::path& folder) { return cpuDiffers(folder, bounds.cpus); }},
        {"memory", "memory", bounds.memoryBytes > 0,
         [&](const fs::path& folder) { return memoryDiffers(folder, bounds.memoryBytes); }},
    };
    struct Place {
        // Points into `asked`, which must outlive the places.
        const Asked* bound;
        std::optional<fs::path> folder;
        bool entered;
    };
    // All places are gathered before any is judged, since the wording for a missing cgroup depends
    // on whether another one was entered.
    std::vector<Place> places;
    for (const Asked& bound : asked)
        if (bound.asked) {
            // Looked up for each controller, because under cgroup v1 a process can be in a
            // different cgroup in each hierarchy.
            auto folder = cgroupOf(::getpid(), bound.controller);
            // The last path component must equal the unit's name, so a cgroup below the scope does
            // not count as entered. It is worked out before the folder is moved into the place.
            const bool entered = folder && folder->filename() == unit;
            places.push_back({&bound, std::move(folder), entered});
        }
    // A warden in some of the scope's cgroups is told of by the ones it is missing from, so that
    // it does not read as if it were in none.
    const bool enteredAny = std::ranges::any_of(places, [](const Place& place) { return place.entered; });
    const std::string made = "the user's service manager reported the scope '" + unit + "' made, but ";
    std::vector<Bound> read;
    // The bound's files are read only where the scope was entered, which also guarantees that the
    // folder dereferenced there is set.
    for (const Place& place : places) {
        const std::string controller = place.bound->controller;
        const std::string own = place.folder ? "'" + place.folder->string() + "'" : std::string("none");
        if (!place.entered && enteredAny)
            read.push_back({place.bound->name, false,
                            made + "the warden is in it only in part: not in its " + controller +
                                " cgroup (the warden's " + controller + " cgroup is " + own + ")"});
        else if (!place.entered)
            read.push_back({place.bound->name, false,
                            made + "the warden is not in it (its " + controller + " cgroup is " + own + ")"});
        else if (std::string why = place.bound->differing(*place.folder); !why.empty())
            read.push_back({place.bound->name, true, made + why});
        else
            read.push_back({place.bound->name, true, {}});
    }
    return read;
}

}  // namespace pelko::platform
