// Applications and the accessibility tree over the agent.
#include "kit/protocol/AXTarget.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/AgentRoutes.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/RequestBody.h"

#include <charconv>

namespace pelko::guest {

using kit::HTTPUtilities;

namespace {

// The target is read from the query string even for POST requests, whose bodies carry the other
// arguments. Leaving it out means the front target, but text that cannot be parsed throws instead
// of falling back to it, so a mistyped target does not act on whatever happens to be in front.
kit::AXTarget targetOf(const HTTPRequest& request) {
    const auto text = HTTPUtilities::parseQuery(request.target, "target");
    if (!text)
        return kit::AXTarget::front();
    const auto target = kit::AXTarget::fromQueryValue(*text);
    if (!target)
        throw GuestError("The target " + *text + " is not understood.");
    return *target;
}

std::string apps(Guest& guest, const HTTPRequest&) {
    return jsonReply(
        kit::AppListResponse{guest.withDesktop([](GuestDesktop& d) { return d.apps(); })}.encode());
}

std::string frontmostApp(Guest& guest, const HTTPRequest&) {
    // The JSON is built inside the callback, so no reference to the application is used once
    // withDesktop has returned.
    return jsonReply(guest.withDesktop([](GuestDesktop& d) {
        const auto& app = d.frontApp();
        return nlohmann::json{{"bundleId", app.bundleId}, {"name", app.name}, {"pid", app.pid}};
    }));
}

// The application a request names by "bundleId", handed to one of the desktop's app commands.
template <void (GuestDesktop::*command)(const std::string&)>
std::string appCommand(Guest& guest, const HTTPRequest& request) {
    // Read before the desktop is entered, so a body refused here runs no command.
    const std::string bundleId = RequestBody(request.body).requiredString("bundleId");
    // The command is a template argument rather than a captured value, which makes each instance a
    // plain function that fits the route table like the other handlers.
    guest.withDesktop([&](GuestDesktop& desktop) { (desktop.*command)(bundleId); });
    return okReply();
}

std::string accessibilityTree(Guest& guest, const HTTPRequest& request) {
    const auto target = targetOf(request);
    // Stays 10 only when the query names no depth.
    int depth = 10;
    if (const auto text = HTTPUtilities::parseQuery(request.target, "depth")) {
        const auto result = std::from_chars(text->data(), text->data() + text->size(), depth);
        // The number must fill the whole text: "12x" parses as 12 but stops one character short of
        // the end, and "99999999999" does not fit an int and sets the error code. Both are
        // refused.
        if (text->empty() || result.ec != std::errc() || result.ptr != text->data() + text->size())
            throw GuestError("The depth " + *text + " is not a whole number.");
    }
    const auto trees = guest.withDesktop([&](GuestDesktop& d) { return d.trees(target, depth); });
    if (target.isMulti())
        return jsonReply(kit::WireCoding::encode(trees));
    // A target that is not multi answers with one bare tree instead of a list, which relies on
    // trees() giving at least one entry for it.
    return jsonReply(trees.front().encode());
}

std::string focusedElement(Guest& guest, const HTTPRequest& request) {
    const auto target = targetOf(request);
    return jsonReply(guest.withDesktop([&](GuestDesktop& d) { return d.focusedElement(target); }));
}

std::string performAction(Guest& guest, const HTTPRequest& request) {
    const auto target = targetOf(request);
    const RequestBody body(request.body);
    // A body that names no action presses the element. The label and role may be absent too, and
    // are handed on that way.
    const auto action = body.string("action").value_or("AXPress");
    guest.withDesktop(
        [&](GuestDesktop& d) { d.performAction(target, body.string("label"), body.string("role"), action); });
    return okReply();
}

std::string triggerMenuItem(Guest& guest, const HTTPRequest& request) {
    const auto target = targetOf(request);
    const auto menuPath = RequestBody(request.body).strings("path");
    // Must come before the callback, which dereferences the path unchecked.
    if (!menuPath)
        throw GuestError("The member \"path\" is required.");
    guest.withDesktop([&](GuestDesktop& d) { d.triggerMenuItem(target, *menuPath); });
    return okReply();
}

std::string setValue(Guest& guest, const HTTPRequest& request) {
    const auto target = targetOf(request);
    const RequestBody body(request.body);
    // Unlike the label and role, the value has no optional form here.
    const auto value = body.requiredString("value");
    guest.withDesktop(
        [&](GuestDesktop& d) { d.setValue(target, body.string("label"), body.string("role"), value); });
    return okReply();
}

}  // namespace

// Reading routes use GET and those that act on the desktop use POST. A new handler needs the same
// signature and returns its finished reply, throwing GuestError to refuse a request.
std::vector<AgentRoute> desktopRoutes() {
    return {
        {"GET", "/api/v1/apps", apps},
        {"GET", "/api/v1/apps/frontmost", frontmostApp},
        {"POST", "/api/v1/apps/launch", appCommand<&GuestDesktop::launch>},
        {"POST", "/api/v1/apps/activate", appCommand<&GuestDesktop::activate>},
        {"POST", "/api/v1/apps/quit", appCommand<&GuestDesktop::quit>},
        {"GET", "/api/v1/accessibility", accessibilityTree},
        {"GET", "/api/v1/accessibility/focused", focusedElement},
        {"POST", "/api/v1/accessibility/action", performAction},
        {"POST", "/api/v1/accessibility/menu", triggerMenuItem},
        {"POST", "/api/v1/accessibility/type", setValue},
    };
}

}  // namespace pelko::guest
