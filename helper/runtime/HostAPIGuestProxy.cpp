// The endpoint table of the automation socket. Inputs come from the query, the headers and a JSON
// object body; a field of the wrong JSON type counts as absent.
#include "helper/runtime/HostAPIGuestProxy.h"

#include "helper/guest/PelkoClient.h"
#include "kit/protocol/AXTarget.h"
#include "kit/protocol/BatchRequest.h"
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/HTTPUtilities.h"
#include "kit/protocol/PelkoClientError.h"
#include "kit/protocol/WireCoding.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pelko::helper {
namespace {

using kit::HTTPUtilities;
using platform::Result;
using Respond = HostAPIGuestProxy::Respond;
using Texts = std::vector<std::string>;

// What an endpoint function works with. The references hold only while that function runs; a
// completion that runs later must copy respond and keepAlive, as replying does, and never keep the
// Call.
struct Call {
    PelkoClient& client;
    // Copied into the completions, so the client lives until its reply has been sent.
    std::shared_ptr<PelkoClient> keepAlive;
    // An endpoint may take the body away: the request is not used again.
    HostAPIRequest& request;
    Respond respond;
};

// Without added whitespace. Throws on a string that is not valid UTF-8; inside a completion made
// by replying that becomes a 500.
std::string compact(const nlohmann::json& value) {
    return value.dump();
}

// The body as a JSON object; nothing when absent, not JSON or not an object.
std::optional<nlohmann::json> objectBody(const HostAPIRequest& request) {
    if (!request.body)
        return std::nullopt;
    try {
        nlohmann::json value = kit::WireCoding::parse(*request.body);
        if (value.is_object())
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The presence test must come before the index: indexing a const JSON object with a missing key is
// undefined. An absent object is accepted too, so callers can pass the result of objectBody
// unchecked.
std::optional<std::string> stringField(const std::optional<nlohmann::json>& object, const char* key) {
    if (!object || !object->contains(key) || !(*object)[key].is_string())
        return std::nullopt;
    return (*object)[key].get<std::string>();
}

// One element that is not a string makes the whole field absent: ["a", 1] gives nothing, not
// ["a"]. An empty array gives an empty list, which is not the same as absent.
std::optional<Texts> textsField(const std::optional<nlohmann::json>& object, const char* key) {
    if (!object || !object->contains(key) || !(*object)[key].is_array())
        return std::nullopt;
    Texts texts;
    for (const auto& element : (*object)[key]) {
        if (!element.is_string())
            return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// Whole numbers are taken too, so 3 reads as 3.0; the text "3" does not.
std::optional<double> doubleField(const std::optional<nlohmann::json>& object, const char* key) {
    if (!object || !object->contains(key) || !(*object)[key].is_number())
        return std::nullopt;
    return (*object)[key].get<double>();
}

// A whole number; one with a fractional part counts as absent.
std::optional<std::int64_t> integerField(const std::optional<nlohmann::json>& object, const char* key) {
    if (!object || !object->contains(key))
        return std::nullopt;
    const auto& value = (*object)[key];
    // Comes before the integer test, which also holds for unsigned values. One above the signed
    // maximum counts as absent, as converting it would turn it into a different number.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
                   ? std::optional<std::int64_t>(value.get<std::int64_t>())
                   : std::nullopt;
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 30.0 gives 30 and 30.5 gives nothing. The bounds lie just inside the signed 64-bit
        // range, because casting a number outside it is undefined.
        if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// A number in a query value; nothing when absent or when it does not parse whole. Read without
// the process's locale, where "0.5" may not be a number.
template <typename Number>
std::optional<Number> queryNumber(const std::string& path, std::string_view key) {
    const auto text = HTTPUtilities::parseQuery(path, key);
    if (!text || text->empty())
        return std::nullopt;
    std::string_view digits = *text;
    // from_chars takes no leading plus, so "+5" is read as "5". "+-5" keeps its plus and is then
    // refused, as is a lone "+".
    if (digits.front() == '+' && digits.size() > 1 && digits[1] != '-')
        digits.remove_prefix(1);
    Number value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up: for "5x" the parse stops at the x, and the result is
    // nothing, not 5.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    // from_chars also reads "inf" and "nan" as floating-point numbers; neither is let through.
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value))
            return std::nullopt;
    }
    return value;
}

// A target that is absent and one that is not recognized both mean the front one; no request is
// refused for its target.
kit::AXTarget targetOf(const HostAPIRequest& request) {
    const auto text = HTTPUtilities::parseQuery(request.path, "target");
    if (!text)
        return kit::AXTarget::front();
    return kit::AXTarget::fromQueryValue(*text).value_or(kit::AXTarget::front());
}

HostAPIResponse failure(const std::exception_ptr& error) {
    return HostAPIGuestProxy::failureReply(error);
}

// The completion of one guest operation: the mapped reply on success, 500 on failure (also when
// the mapping throws, as an encoding does on a result it cannot write).
template <typename T, typename Map>
platform::Completion<T> replying(const Call& call, Map map) {
    // Copies what it needs out of the call, whose frame may be gone by the time the guest answers.
    // Holding keepAlive here is what keeps the client in existence until then.
    return [respond = call.respond, keepAlive = call.keepAlive, map = std::move(map)](Result<T> result) {
        if (!result.ok()) {
            respond(failure(result.error()));
            return;
        }
        try {
            // An operation without a result has no value to hand over, so its mapping takes no
            // argument.
            if constexpr (std::is_void_v<T>)
                respond(map());
            else
                respond(map(result.value()));
        } catch (...) {
            respond(failure(std::current_exception()));
        }
    };
}

platform::Completion<void> replyingOK(const Call& call) {
    return replying<void>(call, [] { return HostAPIResponse::ok(); });
}

// For results with an encode() method: the record is written out again as JSON with status 200.
template <typename T>
platform::Completion<T> replyingRecord(const Call& call) {
    return replying<T>(call,
                       [](const T& record) { return HostAPIResponse::json(compact(record.encode()), 200); });
}

// For answers that are already JSON text: the bytes go on as they came, neither parsed nor
// checked.
platform::Completion<std::string> replyingBytes(const Call& call) {
    return replying<std::string>(call,
                                 [](const std::string& bytes) { return HostAPIResponse::json(bytes, 200); });
}

void screenshot(const Call& call) {
    const auto format = HTTPUtilities::parseQuery(call.request.path, "format").value_or("png");
    // A scale that is absent or does not parse whole becomes 1.0, without an error.
    const double scale = queryNumber<double>(call.request.path, "scale").value_or(1.0);
    call.client.captureGuestScreenshot(
        format, scale,
        replying<PelkoClient::GuestScreenshot>(call, [](const PelkoClient::GuestScreenshot& shot) {
            // The content type comes with the guest's result and goes into a reply header, so one
            // that is not valid there is answered with a decoding error and status 500.
            if (!HostAPIResponse::isValidHeaderValue(shot.contentType))
                return failure(std::make_exception_ptr(kit::PelkoClientError::decodingError()));
            return HostAPIResponse::make(200, shot.contentType, shot.data);
        }));
}

void annotatedScreenshot(const Call& call) {
    call.client.captureGuestAnnotatedScreenshot(queryNumber<double>(call.request.path, "scale").value_or(0.5),
                                                replyingBytes(call));
}

void batch(const Call& call) {
    if (!call.request.body)
        return call.respond(HostAPIResponse::error(400, "Request body required"));
    // Held outside the try block so that only the decoding is covered by "Invalid JSON", not the
    // start of the operation.
    std::optional<kit::BatchRequest> decoded;
    try {
        decoded = kit::WireCoding::decodeBody<kit::BatchRequest>(*call.request.body);
    } catch (const std::exception&) {
        return call.respond(HostAPIResponse::error(400, "Invalid JSON"));
    }
    call.client.executeGuestBatch(std::move(*decoded), replyingBytes(call));
}

void readClipboard(const Call& call) {
    // Does not use replying, because one kind of error is answered with 204 here and not with 500;
    // clipboardReply makes that choice.
    call.client.getClipboard(
        [respond = call.respond, keepAlive = call.keepAlive](Result<kit::ClipboardGetResponse> result) {
            respond(HostAPIGuestProxy::clipboardReply(std::move(result)));
        });
}

// Takes the clipboard in two forms: raw bytes, or a JSON object with "content" and an optional
// "type". The type falls back to plain UTF-8 text when neither the header nor the object names
// one.
void writeClipboard(const Call& call) {
    if (!call.request.body || call.request.body->empty())
        return call.respond(HostAPIResponse::error(400, "Request body required"));
    std::optional<std::string> data;
    std::string type = "public.utf8-plain-text";
    // This header decides: when it is present the body is taken as raw bytes, even if the content
    // type says JSON.
    if (const auto typeHeader = call.request.header("X-Clipboard-Type")) {
        type = *typeHeader;
    } else {
        auto contentType = call.request.header("Content-Type").value_or("");
        // Media types ignore case, so "Application/JSON; charset=utf-8" must match as well. The
        // cast is needed because tolower is undefined for negative char values.
        for (auto& c : contentType)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool isJSON = contentType.find("application/json") != std::string::npos;
        const auto object = isJSON ? objectBody(call.request) : std::nullopt;
        // A JSON body without a text under "content" is not refused: data stays empty and the
        // whole body is sent as it is, as plain text.
        if (isJSON && stringField(object, "content")) {
            data = *stringField(object, "content");
            type = stringField(object, "type").value_or(type);
        }
    }
    // Bytes sent as they are go on without a copy.
    if (!data)
        data = std::move(*call.request.body);
    // The body may have been moved out by now; replyingOK uses only the respond function and
    // keepAlive, so it does not depend on it.
    call.client.setClipboard(std::move(*data), std::move(type), replyingOK(call));
}

// Launch, activate and quit take the same body.
template <void (PelkoClient::*operation)(std::string, platform::Completion<void>)>
void appOperation(const Call& call) {
    // An absent body, one that is not JSON and one without the field all lead to the same 400.
    const auto bundleId = stringField(objectBody(call.request), "bundleId");
    if (!bundleId)
        return call.respond(HostAPIResponse::error(400, "Need bundleId"));
    (call.client.*operation)(*bundleId, replyingOK(call));
}

void frontmost(const Call& call) {
    call.client.getFrontmostApp(
        replying<std::optional<std::string>>(call, [](const std::optional<std::string>& id) {
            // When there is no frontmost app the reply is still 200, with an empty text as its
            // bundleId.
            return HostAPIResponse::json(compact(nlohmann::json{{"bundleId", id.value_or("")}}), 200);
        }));
}

void accessibilityTree(const Call& call) {
    // Read as a whole number: for "3.5" the parse stops at the point, so the default of 5 is used.
    const std::int64_t depth = queryNumber<std::int64_t>(call.request.path, "depth").value_or(5);
    const auto target = targetOf(call.request);
    // The target decides the shape of the reply: an array of trees for a multiple target, even if
    // it holds only one, and a single object otherwise.
    if (target.isMulti()) {
        call.client.getAccessibilityTrees(
            depth, target, replying<std::vector<kit::AXTreeResponse>>(call, [](const auto& trees) {
                auto array = nlohmann::json::array();
                for (const auto& tree : trees)
                    array.push_back(tree.encode());
                return HostAPIResponse::json(compact(array), 200);
            }));
    } else {
        call.client.getAccessibilityTree(depth, target, replyingRecord<kit::AXTreeResponse>(call));
    }
}

void focusedElement(const Call& call) {
    call.client.getFocusedElement(
        targetOf(call.request),
        replying<PelkoClient::JSONObject>(call, [](const PelkoClient::JSONObject& map) {
            return HostAPIResponse::json(compact(nlohmann::json(map)), 200);
        }));
}

void accessibilityAction(const Call& call) {
    const auto object = objectBody(call.request);
    // Label and role may be missing, but a JSON object has to be there: "{}" passes and performs
    // "AXPress".
    if (!object)
        return call.respond(HostAPIResponse::error(400, "Invalid JSON"));
    call.client.performAccessibilityAction(stringField(object, "label"), stringField(object, "role"),
                                           stringField(object, "action").value_or("AXPress"),
                                           targetOf(call.request), false, replyingOK(call));
}

void menu(const Call& call) {
    // The titles must all be texts; a single number among them makes the array count as absent and
    // the request fail with 400.
    const auto path = textsField(objectBody(call.request), "path");
    if (!path)
        return call.respond(HostAPIResponse::error(400, "Need path array"));
    call.client.triggerMenuItem(*path, targetOf(call.request), false, replyingOK(call));
}

void typeValue(const Call& call) {
    const auto object = objectBody(call.request);
    const auto value = stringField(object, "value");
    // Only a missing value is refused. An empty text is a value and goes on to the client.
    if (!value)
        return call.respond(HostAPIResponse::error(400, "Need value"));
    call.client.setAccessibilityValue(*value, stringField(object, "label"), stringField(object, "role"),
                                      targetOf(call.request), replyingOK(call));
}

void pointer(const Call& call) {
    const auto object = objectBody(call.request);
    const auto action = stringField(object, "action");
    if (!action)
        return call.respond(HostAPIResponse::error(400, "Need action"));
    // Coordinates and offsets that were not sent go on as absent, not as 0, so the client can tell
    // the two apart.
    call.client.sendPointerEvent(
        *action, doubleField(object, "x"), doubleField(object, "y"), stringField(object, "button"),
        stringField(object, "label"), doubleField(object, "endX"), doubleField(object, "endY"),
        doubleField(object, "deltaX"), doubleField(object, "deltaY"), false,
        replying<std::optional<std::string>>(call, [](const std::optional<std::string>& bytes) {
            // The guest's answer is passed on unchanged if there is one; otherwise a plain success
            // is sent.
            return bytes ? HostAPIResponse::json(*bytes, 200) : HostAPIResponse::ok();
        }));
}

void input(const Call& call) {
    const auto object = objectBody(call.request);
    // Only the object itself is required here. No single field is, so "{}" is handed to the client
    // with all four absent.
    if (!object)
        return call.respond(HostAPIResponse::error(400, "Invalid JSON"));
    call.client.sendKeyboardInput(stringField(object, "text"), textsField(object, "keys"),
                                  textsField(object, "modifiers"), integerField(object, "rate"), false,
                                  replyingOK(call));
}

void execCommand(const Call& call) {
    const auto object = objectBody(call.request);
    const auto command = stringField(object, "command");
    if (!command)
        return call.respond(HostAPIResponse::error(400, "Need command"));
    // A timeout of 30 or 30.0 goes on as 30; 30.5 or the text "30" goes on as absent.
    call.client.exec(*command, textsField(object, "args"), integerField(object, "timeout"),
                     replyingRecord<kit::ExecResponse>(call));
}

void openPath(const Call& call) {
    const auto path = stringField(objectBody(call.request), "path");
    if (!path)
        return call.respond(HostAPIResponse::error(400, "Need path"));
    call.client.openPath(*path, replyingOK(call));
}

void listFiles(const Call& call) {
    call.client.listFiles(replying<Texts>(call, [](const Texts& paths) {
        return HostAPIResponse::json(compact(kit::FileListResponse{paths}.encode()), 200);
    }));
}

// One row of the table that proxyToGuest searches.
struct Endpoint {
    // Empty: every method.
    std::string_view method;
    // Compared as a whole, not as a beginning: "/api/v1/apps" does not catch
    // "/api/v1/apps/launch".
    std::string_view path;
    // A plain function pointer, so a lambda in the table can capture nothing; all it needs comes
    // through the call.
    void (*serve)(const Call&);
};

// In matching order; the first row whose path and method both match serves the request.
const Endpoint endpoints[] = {
    {"GET", "/vm/screenshot", screenshot},
    {"GET", "/vm/screenshot/annotated", annotatedScreenshot},
    {"POST", "/api/v1/batch", batch},
    {"GET", "/api/v1/clipboard", readClipboard},
    {"POST", "/api/v1/clipboard", writeClipboard},
    {"GET", "/api/v1/apps",
     [](const Call& call) { call.client.listApps(replyingRecord<kit::AppListResponse>(call)); }},
    {"POST", "/api/v1/apps/launch", appOperation<&PelkoClient::launchApp>},
    {"POST", "/api/v1/apps/activate", appOperation<&PelkoClient::activateApp>},
    {"POST", "/api/v1/apps/quit", appOperation<&PelkoClient::quitApp>},
    {"GET", "/api/v1/apps/frontmost", frontmost},
    {"GET", "/api/v1/accessibility", accessibilityTree},
    {"GET", "/api/v1/accessibility/focused", focusedElement},
    {"POST", "/api/v1/accessibility/action", accessibilityAction},
    {"POST", "/api/v1/accessibility/menu", menu},
    {"POST", "/api/v1/accessibility/type", typeValue},
    {"POST", "/api/v1/pointer", pointer},
    {"POST", "/api/v1/input", input},
    {"POST", "/api/v1/exec", execCommand},
    {"GET", "/api/v1/elements", [](const Call& call) { call.client.getElements(replyingBytes(call)); }},
    // The permission state is the agent's own answer, asked without prompting anybody in the guest.
    {"", "/api/v1/permissions",
     [](const Call& call) { call.client.checkPermissions(false, replyingBytes(call)); }},
    {"POST", "/api/v1/open", openPath},
    {"GET", "/api/v1/files", listFiles},
    {"DELETE", "/api/v1/files", [](const Call& call) { call.client.clearFileQueue(replyingOK(call)); }},
    // A folder's name is bytes, and a listing gives one that is not UTF-8 as such: its escapes
    // stand for those bytes, which go on to the guest as they are.
    {"GET", "/api/v1/fs",
     [](const Call& call) {
         // Without a path the listing is asked for "~", which goes to the guest as written and is
         // not expanded here.
         call.client.listDirectory(HTTPUtilities::parseQueryBytes(call.request.path, "path").value_or("~"),
                                   replyingRecord<kit::FSListResponse>(call));
     }},
};

}  // namespace

// Every way through either answers at once or starts a guest operation whose completion answers
// later. An endpoint that does neither would leave the requester waiting.
void HostAPIGuestProxy::proxyToGuest(std::shared_ptr<PelkoClient> client, HostAPIRequest request,
                                     Respond respond) {
    // Must come before the loop, which dereferences the client.
    if (!client)
        return respond(HostAPIResponse::error(500, "Guest client not available"));
    const std::string endpointPath = request.endpointPath();
    for (const auto& endpoint : endpoints) {
        // A known path with another method is passed over like an unknown one: GET on
        // "/api/v1/exec" ends in the 404 below.
        if (endpoint.path != endpointPath || (!endpoint.method.empty() && endpoint.method != request.method))
            continue;
        // The request lives in the call's frame only until the operation has been started.
        PelkoClient& reference = *client;
        // The plain reference was taken before the pointer is moved into the call, which leaves
        // client empty. The object it refers to is kept alive by the call's keepAlive.
        const Call call{reference, std::move(client), request, std::move(respond)};
        endpoint.serve(call);
        // The loop must not go on: client and respond have been moved away.
        return;
    }
    respond(HostAPIResponse::error(404, "Not found: " + endpointPath));
}

// Rethrows the error to find out its type, so the pointer must hold one; rethrowing an empty
// pointer is undefined. Whatever the type, the status is 500 and only the message differs.
HostAPIResponse HostAPIGuestProxy::failureReply(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const kit::PelkoClientError& clientError) {
        return HostAPIResponse::error(500, clientError.errorDescription());
    } catch (const std::exception& other) {
        return HostAPIResponse::error(500, other.what());
    } catch (...) {
        return HostAPIResponse::error(500, "Unknown error");
    }
}

// Gives 204 when there is nothing on the clipboard, 200 with the raw bytes when there is, and 500
// for a failure.
HostAPIResponse HostAPIGuestProxy::clipboardReply(Result<kit::ClipboardGetResponse> result) {
    // An empty guest clipboard is no failure: it has no content to send.
    if (!result.ok()) {
        try {
            std::rethrow_exception(result.error());
        } catch (const kit::PelkoClientError& error) {
            // Any other kind, like any other exception caught below, falls through to
            // failureReply, which rethrows the same error to get its message.
            if (error.kind() == kit::PelkoClientError::Kind::noContent)
                return HostAPIResponse::make(204, "application/json", {});
        } catch (...) {
        }
        return failureReply(result.error());
    }
    auto& clipboard = result.value();
    // A successful answer without data means the same as the noContent error above and gets the
    // same reply.
    if (!clipboard.data)
        return HostAPIResponse::make(204, "application/json", {});
    const std::string type = clipboard.type.value_or("public.utf8-plain-text");
    // The type goes into a header of the reply, so a value that is not valid there becomes a
    // decoding error instead.
    if (!HostAPIResponse::isValidHeaderValue(type))
        return failureReply(std::make_exception_ptr(kit::PelkoClientError::decodingError()));
    // The bytes are moved, not copied. The body is declared as plain bytes and the real type
    // travels in "X-Clipboard-Type", the header writeClipboard reads, so body and header can be
    // posted back as they are.
    auto response = HostAPIResponse::make(200, "application/octet-stream", std::move(*clipboard.data));
    response.extraHeaders["X-Clipboard-Type"] = type;
    return response;
}

}  // namespace pelko::helper
