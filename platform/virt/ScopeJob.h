#pragma once
// The end of the one job a scope's request starts, picked out of the JobRemoved signals of the
// user's service manager, which every job of the manager sends, the user's others too: only the
// scope's own ends are kept, and of each only a short result, so that no other job's signals, nor
// a manager that sends long ones, hold the warden's memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

class ScopeJob {
public:
    // The longest result kept: the manager's results are single words ("done", "failed", …).
    static constexpr std::size_t resultLength = 64;
    // The most ends of the scope kept before the answer names its job (the job's end may come
    // first); only a manager that misbehaves sends more than one.
    static constexpr std::size_t earlyEnds = 8;

    explicit ScopeJob(std::string unit) : m_unit(std::move(unit)) {}

    // The manager's answer named the scope's job.
    void answered(std::string_view job);
    // A JobRemoved signal: `job` of `unit` ended as `result`.
    void ended(std::string_view job, std::string_view unit, std::string_view result);
    // The scope's job's result (at most resultLength bytes of it), once the answer has named the
    // job and its end has come; nothing before.
    std::optional<std::string> result() const;

private:
    struct End {
        std::string job;
        std::string result;
    };
    std::string m_unit;
    std::optional<std::string> m_job;
    std::vector<End> m_ends;
};

}  // namespace pelko::platform
