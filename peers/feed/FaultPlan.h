#pragma once
// The faults the feed server is told to make, so that every failure road of a download can be
// driven for real: each rule names a fault and the requests (numbered from 1 since the plan was
// set) it applies to.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelko::feed {

enum class FaultKind {
    cut,     // end the connection after `value` bytes of the body
    status,  // answer with status `value` and a short error body
    full,    // answer a Range request with 200 and the whole file
    length,  // announce `value` as the file's length
    stall,   // wait `value` milliseconds before answering
    change,  // change the requested file before answering: its first byte inverted, its date a second on
};

struct FaultRule {
    FaultKind kind;
    std::uint64_t value = 0;
    std::uint64_t firstRequest = 1;
    std::optional<std::uint64_t> lastRequest;  // none: every request from the first on

    bool appliesTo(std::uint64_t request) const {
        return request >= firstRequest && (!lastRequest || request <= *lastRequest);
    }
};

class FaultPlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one request is to suffer; each field empty when no rule says so.
struct Faults {
    std::optional<std::uint64_t> cutAfter;
    std::optional<int> status;
    bool full = false;
    std::optional<std::uint64_t> announcedLength;
    std::optional<std::uint64_t> stallMilliseconds;
    bool change = false;
};

class FaultPlan {
public:
    // Rules separated by white space: "KIND[=VALUE][@N | @N-M | @N-]", for example "status=500@2-6",
    // "cut=1000@3", "full", "length=99", "stall=5000@1", "change@3". Throws FaultPlanError for anything else.
    static FaultPlan parse(const std::string& text);

    Faults faultsFor(std::uint64_t request) const;
    bool empty() const { return m_rules.empty(); }

private:
    std::vector<FaultRule> m_rules;
};

}  // namespace pelko::feed
