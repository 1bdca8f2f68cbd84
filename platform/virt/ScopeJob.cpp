// Before the answer every end of the scope's unit is a candidate; after it only the named job's.
#include "platform/virt/ScopeJob.h"

#include <algorithm>

namespace pelko::platform {

void ScopeJob::answered(std::string_view job) {
    m_job = std::string(job);
    std::erase_if(m_ends, [&](const End& end) { return end.job != job; });
}

void ScopeJob::ended(std::string_view job, std::string_view unit, std::string_view result) {
    if (unit != m_unit || (m_job ? job != *m_job || !m_ends.empty() : m_ends.size() >= earlyEnds))
        return;
    m_ends.push_back({std::string(job), std::string(result.substr(0, resultLength))});
}

std::optional<std::string> ScopeJob::result() const {
    if (!m_job)
        return std::nullopt;
    const auto end = std::ranges::find(m_ends, *m_job, &End::job);
    if (end == m_ends.end())
        return std::nullopt;
    return end->result;
}

}  // namespace pelko::platform
