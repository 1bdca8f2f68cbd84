#pragma once
// Test helper: widening notes that keep what they are told and refuse the paths a test names, so
// that a test sees which entries were opened to their owner and that each was told of again after.

#include "platform/files/WidenedMode.h"

#include <set>
#include <string>
#include <utility>

namespace pelko::testing {

class WideningLog {
public:
    explicit WideningLog(std::set<std::string> refused = {}) : m_refused(std::move(refused)) {}
    WideningLog(const WideningLog&) = delete;
    WideningLog& operator=(const WideningLog&) = delete;

    // Notes that tell this log, which outlives them.
    platform::WideningNotes notes() {
        return {[this](const std::string& path, const platform::WidenedMode&) {
                    if (m_refused.contains(path))
                        return false;
                    if (!m_open.insert(path).second)
                        m_amiss += "'" + path + "' was noted twice before it was told of after. ";
                    m_widened.insert(path);
                    return true;
                },
                [this](const std::string& path) {
                    if (m_open.erase(path) == 0)
                        m_amiss += "'" + path + "' was told of after without being noted. ";
                }};
    }

    // Every entry whose widening was accepted.
    const std::set<std::string>& widened() const { return m_widened; }
    // What is amiss: an entry noted twice at once, told of after without being noted, or noted and
    // never told of after. Empty when nothing is.
    std::string amiss() const {
        std::string amiss = m_amiss;
        for (const std::string& path : m_open)
            amiss += "'" + path + "' was never told of after. ";
        return amiss;
    }

private:
    std::set<std::string> m_refused;
    std::set<std::string> m_open;
    std::set<std::string> m_widened;
    std::string m_amiss;
};

}  // namespace pelko::testing
