/*
 * Turns the text of a fault plan into rules and works out which faults hit a given request.
 * Parsing checks everything up front and throws on the first bad rule, so a finished plan holds
 * only rules of known kinds with a request range that is not empty. The lookup walks the rules in
 * the order they were written and merges those that apply.
 */
#include "peers/feed/FaultPlan.h"

#include <charconv>
#include <sstream>

namespace pelko::feed {

namespace {

// The whole text must be digits: from_chars skips no spaces and takes no plus sign, and stopping
// early, as at the "x" of "5x", is an error. So is a number too large for 64 bits.
std::uint64_t parseNumber(const std::string& text, const std::string& rule) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw FaultPlanError("Fault rule '" + rule + "' has '" + text + "' where a number belongs.");
    return value;
}

struct KindName {
    const char* name;
    FaultKind kind;
    bool takesValue;
};

// `takesValue` works both ways: such a kind must have an "=", and the others must not.
constexpr KindName kKinds[] = {
    {"cut", FaultKind::cut, true},     {"status", FaultKind::status, true},
    {"full", FaultKind::full, false},  {"length", FaultKind::length, true},
    {"stall", FaultKind::stall, true}, {"change", FaultKind::change, false},
};

FaultRule parseRule(const std::string& rule) {
    std::string head = rule;
    // Without an "@" these defaults stand: from request 1 on, with no end. The kind is only a
    // filler until the name is matched below.
    FaultRule parsed{FaultKind::full, 0, 1, std::nullopt};
    if (const auto at = rule.find('@'); at != std::string::npos) {
        head = rule.substr(0, at);
        const std::string requests = rule.substr(at + 1);
        const auto dash = requests.find('-');
        // "@2-6" gives 2 and 6, "@3" gives 3 and 3, and "@4-" leaves the last request empty, which
        // means no end.
        parsed.firstRequest = parseNumber(requests.substr(0, dash), rule);
        if (dash == std::string::npos)
            parsed.lastRequest = parsed.firstRequest;
        else if (dash + 1 < requests.size())
            parsed.lastRequest = parseNumber(requests.substr(dash + 1), rule);
        if (parsed.firstRequest == 0 || (parsed.lastRequest && *parsed.lastRequest < parsed.firstRequest))
            throw FaultPlanError("Fault rule '" + rule + "' names no request (they count from 1).");
    }
    const auto equals = head.find('=');
    const std::string name = head.substr(0, equals);
    for (const KindName& kind : kKinds) {
        if (name != kind.name)
            continue;
        if (kind.takesValue != (equals != std::string::npos))
            throw FaultPlanError("Fault rule '" + rule +
                                 (kind.takesValue ? "' needs a value." : "' takes no value."));
        parsed.kind = kind.kind;
        if (kind.takesValue)
            parsed.value = parseNumber(head.substr(equals + 1), rule);
        return parsed;
    }
    throw FaultPlanError("Unknown fault '" + name + "' (cut, status, full, length, stall, change).");
}

}  // namespace

FaultPlan FaultPlan::parse(const std::string& text) {
    FaultPlan plan;
    std::istringstream words(text);
    for (std::string rule; words >> rule;)
        plan.m_rules.push_back(parseRule(rule));
    return plan;
}

Faults FaultPlan::faultsFor(std::uint64_t request) const {
    Faults faults;
    // Different kinds add up; of two rules of one kind the later wins. "status=500 status=404@3"
    // gives request 3 a 404 and the others a 500.
    for (const FaultRule& rule : m_rules) {
        if (!rule.appliesTo(request))
            continue;
        switch (rule.kind) {
            case FaultKind::cut:
                faults.cutAfter = rule.value;
                break;
            case FaultKind::status:
                faults.status = int(rule.value);
                break;
            case FaultKind::full:
                faults.full = true;
                break;
            case FaultKind::length:
                faults.announcedLength = rule.value;
                break;
            case FaultKind::stall:
                faults.stallMilliseconds = rule.value;
                break;
            case FaultKind::change:
                faults.change = true;
                break;
        }
    }
    return faults;
}

}  // namespace pelko::feed
