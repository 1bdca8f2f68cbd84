// The vsock-only operations: applications, the file system, accessibility, input, commands, the
// screen, batches and diagnostics. Each encodes its body first, then needs the VM.
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PercentEncoding.h"
#include "kit/protocol/HTTPResponseParser.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/WireCoding.h"

#include <charconv>
#include <cmath>

namespace pelko::helper {

using kit::AXTarget;
using kit::HTTPResponseParser;
using kit::PelkoClientError;
using kit::WireCoding;
using platform::DispatchQueue;
using platform::Result;

namespace {

// inputReply puts this text in the connectionFailed error it throws for a 403, so pointer and
// keyboard operations report a missing permission in the same words.
constexpr const char* permissionRequired = "Accessibility permission required in guest";

// Status 200 or invalidResponse; the body is not looked at.
void requireOK(const std::string& bytes) {
    // The reply checks in this namespace report failure by throwing. They run inside the map that
    // mapped() wraps in captureResult, which turns the exception into the operation's failed
    // result; called outside such a map, they would throw into their caller.
    const auto reply = HTTPResponseParser::parse(bytes);
    // Only 200 itself counts as success: a 204 fails too, as invalidResponse(204).
    if (reply.statusCode != 200)
        throw PelkoClientError::invalidResponse(reply.statusCode);
}

// The body of a 200 reply; any other reply, or one without a body, is invalidResponse.
std::string bodyOf200(const std::string& bytes) {
    auto reply = HTTPResponseParser::parse(bytes);
    // A 200 without a body also ends here, so the status carried by invalidResponse can be 200.
    // The check must stay ahead of the dereference below.
    if (reply.statusCode != 200 || !reply.body)
        throw PelkoClientError::invalidResponse(reply.statusCode);
    // The reply is a non-const local so that its body can be moved out; returning *reply.body as
    // it is would copy the whole text.
    return std::move(*reply.body);
}

// The body of a 200 reply; failures map through the agent's "error" text.
std::string bodyOrGuestError(const std::string& bytes) {
    auto reply = HTTPResponseParser::parse(bytes);
    // The body is passed on even when absent: guestError then has no "error" text to use and falls
    // back to invalidResponse with the status, which may be 200.
    if (reply.statusCode != 200 || !reply.body)
        throw PelkoClient::guestError(reply.body, reply.statusCode);
    return std::move(*reply.body);
}

// Unlike bodyOrGuestError, this accepts a 200 without a body. It suits operations that return
// nothing but whose callers should still see the guest's reason for a failure.
void requireOKOrGuestError(const std::string& bytes) {
    const auto reply = HTTPResponseParser::parse(bytes);
    if (reply.statusCode != 200)
        throw PelkoClient::guestError(reply.body, reply.statusCode);
}

// Pointer and keyboard input: 403 means the guest lacks the accessibility permission.
std::optional<std::string> inputReply(const std::string& bytes) {
    auto reply = HTTPResponseParser::parse(bytes);
    // This test has to come before the general one below, which would otherwise report a 403 as a
    // plain invalidResponse(403).
    if (reply.statusCode == 403)
        throw PelkoClientError::connectionFailed(permissionRequired);
    if (reply.statusCode != 200)
        throw PelkoClientError::invalidResponse(reply.statusCode);
    // The optional is moved out whole, so a 200 without a body is a success with no text, not an
    // error as in bodyOf200.
    return std::move(reply.body);
}

// A double as a query value: the shortest digits that read back the same, with a fractional
// part ("1.0", "0.25"), and exponent form only for very small or very large magnitudes.
std::string decimalText(double value) {
    // 64 characters hold every result, which is why the error code of to_chars is not looked at:
    // the plain range needs at most a sign, a few leading zeros and 17 significant digits, and the
    // other form is no longer than about 24 characters.
    char buffer[64];
    const double magnitude = std::fabs(value);
    // The upper bound is 2^53. Zero is named separately because its magnitude fails the lower
    // bound. Inside the range the fixed format is forced, since to_chars left to itself picks the
    // shorter spelling: 100000 would come out as "1e+05" and 0.0001 as "1e-04". NaN fails both
    // comparisons and takes the other branch.
    const bool plain = value == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
    const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating zero, so the length must come from result.ptr.
    std::string text(buffer, result.ptr);
    // Whole numbers come out without a point: 2 gives "2" and becomes "2.0", while "0.25" and
    // "1e-05" stay as they are. The isfinite test keeps "inf" and "nan" from gaining a ".0".
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace

// Applications and the file system.

void PelkoClient::listApps(Completion<kit::AppListResponse> completion) {
    vsockRequest("GET", "/api/v1/apps", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) {
                     // The status is checked before decoding, so a failed request is reported by
                     // its status and not as a body that does not decode.
                     return WireCoding::decodeBody<kit::AppListResponse>(bodyOf200(bytes));
                 }));
}

void PelkoClient::launchApp(std::string bundleId, Completion<void> completion) {
    // The inner braces are one key and value; nlohmann makes an object of a list of pairs that
    // each start with a string, here {"bundleId": "…"}. Success is judged by the status alone, and
    // requireOK drops any error text the guest sends with a failure.
    vsockJSONRequest("POST", "/api/v1/apps/launch", {{"bundleId", bundleId}},
                     mapped(std::move(completion), requireOK));
}

void PelkoClient::activateApp(std::string bundleId, Completion<void> completion) {
    vsockJSONRequest("POST", "/api/v1/apps/activate", {{"bundleId", bundleId}},
                     mapped(std::move(completion), requireOK));
}

void PelkoClient::quitApp(std::string bundleId, Completion<void> completion) {
    vsockJSONRequest("POST", "/api/v1/apps/quit", {{"bundleId", bundleId}},
                     mapped(std::move(completion), requireOK));
}

void PelkoClient::listDirectory(std::string path, Completion<kit::FSListResponse> completion) {
    // The path is encoded because it travels in the query: a raw "a&b" would be read as the path
    // "a" followed by a second parameter "b".
    vsockRequest("GET", "/api/v1/fs?path=" + PercentEncoding::queryValue(path), std::nullopt, std::nullopt,
                 {}, mapped(std::move(completion), [](const std::string& bytes) {
                     return WireCoding::decodeBody<kit::FSListResponse>(bodyOf200(bytes));
                 }));
}

void PelkoClient::mkdir(std::string path, Completion<void> completion) {
    // Here the path travels in the JSON body, so JSON escaping is enough and percent-encoding it
    // would change the name the guest sees.
    vsockJSONRequest("POST", "/api/v1/fs/mkdir", {{"path", path}}, mapped(std::move(completion), requireOK));
}

void PelkoClient::deleteFile(std::string path, Completion<void> completion) {
    vsockJSONRequest("POST", "/api/v1/fs/delete", {{"path", path}}, mapped(std::move(completion), requireOK));
}

void PelkoClient::moveFile(std::string from, std::string to, Completion<void> completion) {
    // Two pairs give one object with the keys "from" and "to".
    vsockJSONRequest("POST", "/api/v1/fs/move", {{"from", from}, {"to", to}},
                     mapped(std::move(completion), requireOK));
}

// Accessibility, input and commands.

void PelkoClient::getAccessibilityTree(std::int64_t depth, AXTarget target,
                                       Completion<kit::AXTreeResponse> completion) {
    // With depth 3 and the front target the request goes to "/api/v1/accessibility?depth=3". The
    // reply is decoded as a single tree, so this call fits only targets for which isMulti() is
    // false; getAccessibilityTrees takes both kinds.
    vsockRequest("GET", a11yPath("/api/v1/accessibility", depth, target), std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) {
                     return WireCoding::decodeBody<kit::AXTreeResponse>(bodyOrGuestError(bytes));
                 }));
}

void PelkoClient::getAccessibilityTrees(std::int64_t depth, AXTarget target,
                                        Completion<std::vector<kit::AXTreeResponse>> completion) {
    // The shape of the reply follows from the target, not from the body. The flag is captured by
    // value because the map runs when the reply arrives, after this method's parameters are gone.
    const bool multi = target.isMulti();
    vsockRequest("GET", a11yPath("/api/v1/accessibility", depth, target), std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [multi](const std::string& bytes) {
                     const std::string body = bodyOrGuestError(bytes);
                     // A multi target is answered with a JSON array of trees, any other with one
                     // bare object. The object is wrapped in a vector of one, so callers handle a
                     // single shape.
                     if (multi)
                         return WireCoding::decodeBody<std::vector<kit::AXTreeResponse>>(body);
                     return std::vector{WireCoding::decodeBody<kit::AXTreeResponse>(body)};
                 }));
}

void PelkoClient::performAccessibilityAction(std::optional<std::string> label,
                                             std::optional<std::string> role, std::string action,
                                             AXTarget target, bool wait, Completion<void> completion) {
    nlohmann::json object = {{"action", action}};
    WireCoding::put(object, "label", label);
    WireCoding::put(object, "role", role);
    // The key is written only when true; a call that does not wait sends a body with no "wait" in
    // it, rather than "wait": false.
    if (wait)
        object["wait"] = true;
    // The target goes into the query, not the body. For the front target and no depth, a11yPath
    // adds nothing and the base path is used as it stands.
    vsockJSONRequest("POST", a11yPath("/api/v1/accessibility/action", std::nullopt, target), object,
                     mapped(std::move(completion), requireOKOrGuestError));
}

void PelkoClient::triggerMenuItem(Texts path, AXTarget target, bool wait, Completion<void> completion) {
    // The whole menu path is one array under "path", its titles in the order given.
    nlohmann::json object = {{"path", WireCoding::encode(path)}};
    if (wait)
        object["wait"] = true;
    vsockJSONRequest("POST", a11yPath("/api/v1/accessibility/menu", std::nullopt, target), object,
                     mapped(std::move(completion), requireOKOrGuestError));
}

void PelkoClient::setAccessibilityValue(std::string value, std::optional<std::string> label,
                                        std::optional<std::string> role, AXTarget target,
                                        Completion<void> completion) {
    // The value is put in unconditionally, so an empty string is still sent, as "value": "".
    nlohmann::json object = {{"value", value}};
    WireCoding::put(object, "label", label);
    WireCoding::put(object, "role", role);
    vsockJSONRequest("POST", a11yPath("/api/v1/accessibility/type", std::nullopt, target), object,
                     mapped(std::move(completion), requireOKOrGuestError));
}

void PelkoClient::getFocusedElement(AXTarget target, Completion<JSONObject> completion) {
    vsockRequest("GET", a11yPath("/api/v1/accessibility/focused", std::nullopt, target), std::nullopt,
                 std::nullopt, {}, mapped(std::move(completion), [](const std::string& bytes) {
                     // This stays outside the try block: a reply other than 200, or one without a
                     // body, must fail the operation and not be swallowed by the catch below.
                     const std::string body = bodyOf200(bytes);
                     try {
                         auto json = WireCoding::parse(body);
                         if (json.is_object())
                             return json.get<JSONObject>();
                     } catch (const PelkoClientError&) {
                     }
                     // A body that does not parse, or that holds something other than an object,
                     // such as null or [], yields an empty object instead of an error. Callers
                     // must therefore expect a success without any members.
                     return JSONObject{};
                 }));
}

void PelkoClient::sendPointerEvent(std::string action, std::optional<double> x, std::optional<double> y,
                                   std::optional<std::string> button, std::optional<std::string> label,
                                   std::optional<double> endX, std::optional<double> endY,
                                   std::optional<double> deltaX, std::optional<double> deltaY, bool wait,
                                   Completion<std::optional<std::string>> completion) {
    // The body is handed over as a builder so that a coordinate JSON cannot carry, such as NaN,
    // fails through the completion instead of throwing at the caller. The builder captures the
    // parameters by reference, so it has to run before this method returns and must not be stored.
    const auto build = [&] {
        nlohmann::json object = {{"action", action}};
        WireCoding::put(object, "x", x);
        WireCoding::put(object, "y", y);
        WireCoding::put(object, "button", button);
        WireCoding::put(object, "label", label);
        WireCoding::put(object, "endX", endX);
        WireCoding::put(object, "endY", endY);
        WireCoding::put(object, "deltaX", deltaX);
        WireCoding::put(object, "deltaY", deltaY);
        if (wait)
            object["wait"] = true;
        return object;
    };
    vsockJSONRequest("POST", "/api/v1/pointer", build, mapped(std::move(completion), inputReply));
}

void PelkoClient::sendKeyboardInput(std::optional<std::string> text, std::optional<Texts> keys,
                                    std::optional<Texts> modifiers, std::optional<std::int64_t> rate,
                                    bool wait, Completion<void> completion) {
    // A default json value is null; starting from an object makes a call that adds no key send {}
    // and not null.
    nlohmann::json object = nlohmann::json::object();
    WireCoding::put(object, "text", text);
    WireCoding::put(object, "keys", keys);
    WireCoding::put(object, "modifiers", modifiers);
    WireCoding::put(object, "rate", rate);
    if (wait)
        object["wait"] = true;
    // inputReply is called for its status checks, including the 403 case; the text it returns is
    // dropped because this operation has no result.
    vsockJSONRequest("POST", "/api/v1/input", object,
                     mapped(std::move(completion), [](const std::string& bytes) { inputReply(bytes); }));
}

void PelkoClient::exec(std::string command, std::optional<Texts> args, std::optional<std::int64_t> timeout,
                       Completion<kit::ExecResponse> completion) {
    nlohmann::json object = {{"command", command}};
    WireCoding::put(object, "args", args);
    WireCoding::put(object, "timeout", timeout);
    vsockJSONRequest("POST", "/api/v1/exec", object,
                     mapped(std::move(completion), [](const std::string& bytes) {
                         // A reply other than 200 becomes invalidResponse with the status; the
                         // guest's "error" text is not read here.
                         return WireCoding::decodeBody<kit::ExecResponse>(bodyOf200(bytes));
                     }));
}

// Screen, batches and diagnostics.

void PelkoClient::getElements(Completion<std::string> completion) {
    // The body is handed on as the guest wrote it, without decoding; callers parse it themselves.
    vsockRequest("GET", "/api/v1/elements", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), bodyOrGuestError));
}

void PelkoClient::captureGuestScreenshot(std::string format, double scale,
                                         Completion<GuestScreenshot> completion) {
    // Format "png" and scale 1 give "/vm/screenshot?format=png&scale=1.0".
    vsockRequest(
        "GET",
        "/vm/screenshot?format=" + PercentEncoding::queryValue(format) + "&scale=" + decimalText(scale),
        std::nullopt, std::nullopt, {},
        mapped(std::move(completion), [](const std::string& bytes) -> GuestScreenshot {
            auto reply = HTTPResponseParser::parseBinaryWithHeaders(bytes);
            if (reply.statusCode != 200 || !reply.body)
                throw guestError(reply.body, reply.statusCode);
            // The iterator points into reply.headers, which moving the body out below leaves
            // untouched, so it is still valid when the type is read. A reply that names no type is
            // labelled as plain bytes.
            const auto type = reply.headers.find("Content-Type");
            return {std::move(*reply.body),
                    type == reply.headers.end() ? "application/octet-stream" : type->second};
        }));
}

void PelkoClient::captureGuestAnnotatedScreenshot(double scale, Completion<std::string> completion) {
    vsockRequest("GET", "/vm/screenshot/annotated?scale=" + decimalText(scale), std::nullopt, std::nullopt,
                 {}, mapped(std::move(completion), bodyOrGuestError));
}

void PelkoClient::executeGuestBatch(kit::BatchRequest batch, Completion<std::string> completion) {
    // The builder refers to the local batch, so it must run before this method returns. An
    // encoding failure reaches the completion like any other failure of the request.
    vsockJSONRequest(
        "POST", "/api/v1/batch", [&] { return batch.encode(); },
        mapped(std::move(completion), bodyOrGuestError));
}

void PelkoClient::showWaitIndicator(Completion<void> completion) {
    vsockRequest("POST", "/api/v1/overlay/wait-show", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), requireOK));
}

void PelkoClient::hideWaitIndicator(Completion<void> completion) {
    vsockRequest("POST", "/api/v1/overlay/wait-hide", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), requireOK));
}

void PelkoClient::getFrontmostApp(Completion<std::optional<std::string>> completion) {
    vsockRequest("GET", "/api/v1/apps/frontmost", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) -> std::optional<std::string> {
                     // Outside the try block, so that a bad status or a missing body remains an
                     // error, distinct from the empty result for "no application named".
                     const std::string body = bodyOf200(bytes);
                     try {
                         const auto json = WireCoding::parse(body);
                         if (json.is_object()) {
                             const auto bundleId = json.find("bundleId");
                             // The order matters: the iterator is compared with end() before it is
                             // used, and the type is checked before get_ref, which throws
                             // nlohmann's own exception on a non-string, and the catch below takes
                             // only PelkoClientError. An empty id counts as none.
                             if (bundleId != json.end() && bundleId->is_string() &&
                                 !bundleId->get_ref<const std::string&>().empty())
                                 return bundleId->get<std::string>();
                         }
                     } catch (const PelkoClientError&) {
                     }
                     return std::nullopt;
                 }));
}

void PelkoClient::checkPermissions(bool prompt, Completion<std::string> completion) {
    // The same path serves both uses, and the method alone tells them apart: POST when prompting,
    // GET when not. The reply's text is returned undecoded.
    vsockRequest(prompt ? "POST" : "GET", "/api/v1/permissions", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), bodyOf200));
}

void PelkoClient::fetchLogs(Completion<Texts> completion) {
    vsockRequest("GET", "/api/v1/logs", std::nullopt, std::nullopt, {},
                 mapped(std::move(completion), [](const std::string& bytes) {
                     const auto reply = HTTPResponseParser::parse(bytes);
                     if (reply.statusCode != 200)
                         throw PelkoClientError::invalidResponse(reply.statusCode);
                     // A 200 without a body means no logs here and gives an empty list; bodyOf200
                     // would turn it into an error, which is why the status is checked by hand
                     // above.
                     if (!reply.body)
                         return Texts{};
                     return WireCoding::decodeBody<kit::LogListResponse>(*reply.body).logs;
                 }));
}

}  // namespace pelko::helper
