// Every operation's request, reply mapping and error mapping against a scripted agent: a socket
// device whose guest end is this test, which records the request bytes and answers a fixed reply.
#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PelkoClientTestSupport.h"
#include "platform/dispatch/EventLoop.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include <filesystem>
#include <fstream>

namespace pelko::helper {
namespace {

using namespace testing;
using kit::AXTarget;
using platform::Completion;
using Texts = std::vector<std::string>;
using JSONObject = PelkoClient::JSONObject;

// Here the headers come without line ends, which the loop adds; the length is taken from the body.
// reply(200, "hi") gives a status line, "Content-Length: 2", a blank line and "hi".
std::string reply(int status, const std::string& body, const std::vector<std::string>& headers = {}) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Reason\r\n";
    for (const auto& header : headers)
        text += header + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// Serves twice in the table: as the guest's reply, and decoded and encoded again as the expected
// outcome. That way the expectation follows the key order and the fields that AXTreeResponse
// itself writes.
const std::string tree =
    R"({"app":"Finder","bundleId":"com.apple.finder","pid":7,"tree":{"role":"AXApplication"}})";

// One operation with its scripted answer. The names Row, rows and reply also occur in the TCP
// test, with other contents; the unnamed namespace keeps the two sets apart when both are linked
// into one program.
struct Row {
    std::string name;
    ClientCall call;
    std::string reply;
    // Compared as a whole with the parsed request, unlike the TCP table, where listed headers are
    // looked up one by one. A change to what an operation sends therefore has to be made here too.
    ReceivedRequest expectedRequest;
    Outcome expectedOutcome;
};

// Builds the table once for the whole suite. The replies and requests that several rows share are
// made first, so that those rows differ in just the operation or the outcome they are about.
std::vector<Row> rows() {
    const auto ok200 = reply(200, R"({"ok":true})");
    // A head that stops without its blank line. Operations treat this differently from an empty
    // body, and the rows fix which does what: listing files reports no content, pending URLs and
    // logs give an empty list, a pointer event gives none, and listing apps reports an invalid
    // response with status 200.
    const auto headOnly = std::string("HTTP/1.1 200 OK\r\nContent-Length: 0");
    // Shared by the six clipboard reads, which send the same request and differ in the reply
    // alone.
    const auto clipboardGet = request("GET /api/v1/clipboard HTTP/1.1");
    // X-Permissions is read as octal: 644 gives 420, "+755" gives 493, and "9z" gives none without
    // failing the fetch. Escaping depends on the place: in a file path "&", "=" and "+" stay as
    // they are while "#" and "%" are encoded; in a query value "&", "=" and "+" are encoded too,
    // since they would split or change the value, and "?" stays.
    return {
        // Clipboard.
        {"ClipboardEmptyBody", call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(200, ""), clipboardGet, "error: No content available"},
        {"ClipboardNoContent", call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(204, ""), clipboardGet, "error: No content available"},
        {"ClipboardWithoutType", call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(200, "hi"), clipboardGet, "ok: public.utf8-plain-text hi"},
        {"ClipboardTypeHeaderKeepsItsCase",
         call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(200, "png", {"x-clipboard-type: public.png"}), clipboardGet, "ok: public.utf8-plain-text png"},
        {"ClipboardWithType", call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(200, "png", {"X-Clipboard-Type: public.png"}), clipboardGet, "ok: public.png png"},
        {"ClipboardServerError", call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         reply(500, R"({"error":"broken"})"), clipboardGet,
         "error: Invalid response from guest (status 500)"},
        {"SetClipboard", call<void>([](auto& c, auto d) { c.setClipboard("abc", "public.png", d); }),
         reply(200, "anything"),
         request("POST /api/v1/clipboard HTTP/1.1",
                 {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.png"}}, "abc"),
         "ok"},
        {"SetClipboardRefused", call<void>([](auto& c, auto d) { c.setClipboard("", "t", d); }),
         reply(400, ""),
         request("POST /api/v1/clipboard HTTP/1.1",
                 {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "t"}}, ""),
         "error: Invalid response from guest (status 400)"},
        {"SetClipboardRefusedSaysWhy", call<void>([](auto& c, auto d) { c.setClipboard("abc", "t", d); }),
         reply(500, R"({"error":"The clipboard could not be held on its way: No space left on device."})"),
         request("POST /api/v1/clipboard HTTP/1.1",
                 {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "t"}}, "abc"),
         "error: The clipboard could not be held on its way: No space left on device."},

        // Files and URLs.
        {"FetchFile",
         call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile("/Users/Shared/My File.txt", d); }),
         reply(200, "contents", {"X-Permissions: 644"}),
         request("GET /api/v1/files//Users/Shared/My%20File.txt HTTP/1.1"), "ok: My File.txt 420 contents"},
        {"FetchFileEncodesThePath",
         call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile("/a#b%c é&=+", d); }),
         reply(200, "x", {"X-Permissions: 9z"}), request("GET /api/v1/files//a%23b%25c%20%C3%A9&=+ HTTP/1.1"),
         "ok: a#b%c é&=+ none x"},
        {"FetchFileSignedPermissions", call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile("f", d); }),
         reply(200, "x", {"X-Permissions: +755"}), request("GET /api/v1/files/f HTTP/1.1"), "ok: f 493 x"},
        {"FetchFileEmpty", call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile("/f", d); }),
         reply(200, ""), request("GET /api/v1/files//f HTTP/1.1"), "error: No content available"},
        {"FetchFileMissing", call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile("/f", d); }),
         reply(404, R"({"error":"No such file"})"), request("GET /api/v1/files//f HTTP/1.1"),
         "error: Invalid response from guest (status 404)"},
        {"ListFiles", call<Texts>([](auto& c, auto d) { c.listFiles(d); }),
         reply(200, R"({"files":["/b","/a"]})"), request("GET /api/v1/files HTTP/1.1"), R"(ok: ["/b","/a"])"},
        {"ListFilesWithoutHeadEnd", call<Texts>([](auto& c, auto d) { c.listFiles(d); }), headOnly,
         request("GET /api/v1/files HTTP/1.1"), "error: No content available"},
        {"ListFilesEmptyBody", call<Texts>([](auto& c, auto d) { c.listFiles(d); }), reply(200, ""),
         request("GET /api/v1/files HTTP/1.1"), "error: Failed to decode response"},
        {"ClearFileQueue", call<void>([](auto& c, auto d) { c.clearFileQueue(d); }), ok200,
         request("DELETE /api/v1/files HTTP/1.1"), "ok"},
        {"ClearFileQueueRefused", call<void>([](auto& c, auto d) { c.clearFileQueue(d); }), reply(404, ""),
         request("DELETE /api/v1/files HTTP/1.1"), "error: Invalid response from guest (status 404)"},
        {"PendingURLs", call<Texts>([](auto& c, auto d) { c.fetchPendingURLs(d); }),
         reply(200, R"({"urls":["https://a.example"]})"), request("GET /api/v1/urls HTTP/1.1"),
         R"(ok: ["https://a.example"])"},
        {"PendingURLsWithoutHeadEnd", call<Texts>([](auto& c, auto d) { c.fetchPendingURLs(d); }), headOnly,
         request("GET /api/v1/urls HTTP/1.1"), "ok: []"},
        {"OpenPath", call<void>([](auto& c, auto d) { c.openPath("/Volumes/My Shared Files", d); }), ok200,
         jsonRequest("POST /api/v1/open HTTP/1.1", R"({"path":"\/Volumes\/My Shared Files"})"), "ok"},

        // Applications and the file system.
        {"ListApps", call<kit::AppListResponse>([](auto& c, auto d) { c.listApps(d); }),
         reply(200, R"({"apps":[]})"), request("GET /api/v1/apps HTTP/1.1"), R"(ok: {"apps":[]})"},
        {"ListAppsEmptyBody", call<kit::AppListResponse>([](auto& c, auto d) { c.listApps(d); }),
         reply(200, ""), request("GET /api/v1/apps HTTP/1.1"), "error: Failed to decode response"},
        {"ListAppsWithoutHeadEnd", call<kit::AppListResponse>([](auto& c, auto d) { c.listApps(d); }),
         headOnly, request("GET /api/v1/apps HTTP/1.1"), "error: Invalid response from guest (status 200)"},
        {"LaunchAppIgnoresTheBody", call<void>([](auto& c, auto d) { c.launchApp("com.example.App", d); }),
         reply(200, "not json"),
         jsonRequest("POST /api/v1/apps/launch HTTP/1.1", R"({"bundleId":"com.example.App"})"), "ok"},
        {"ActivateApp", call<void>([](auto& c, auto d) { c.activateApp("a", d); }), ok200,
         jsonRequest("POST /api/v1/apps/activate HTTP/1.1", R"({"bundleId":"a"})"), "ok"},
        {"QuitAppDropsTheGuestsText", call<void>([](auto& c, auto d) { c.quitApp("a", d); }),
         reply(404, R"({"error":"No such app"})"),
         jsonRequest("POST /api/v1/apps/quit HTTP/1.1", R"({"bundleId":"a"})"),
         "error: Invalid response from guest (status 404)"},
        {"ListDirectory",
         call<kit::FSListResponse>([](auto& c, auto d) { c.listDirectory("/tmp/My Files", d); }),
         reply(200, R"({"path":"/tmp/My Files","entries":[]})"),
         request("GET /api/v1/fs?path=/tmp/My%20Files HTTP/1.1"),
         R"(ok: {"entries":[],"path":"/tmp/My Files"})"},
        {"ListDirectoryKeepsQueryCharactersInTheValue",
         call<kit::FSListResponse>([](auto& c, auto d) { c.listDirectory("/tmp/a&b=c+d?#%é", d); }),
         reply(404, ""), request("GET /api/v1/fs?path=/tmp/a%26b%3Dc%2Bd?%23%25%C3%A9 HTTP/1.1"),
         "error: Invalid response from guest (status 404)"},
        {"ListDirectoryEmptyPath", call<kit::FSListResponse>([](auto& c, auto d) { c.listDirectory("", d); }),
         headOnly, request("GET /api/v1/fs?path= HTTP/1.1"),
         "error: Invalid response from guest (status 200)"},
        {"Mkdir", call<void>([](auto& c, auto d) { c.mkdir("/a/b", d); }), ok200,
         jsonRequest("POST /api/v1/fs/mkdir HTTP/1.1", R"({"path":"\/a\/b"})"), "ok"},
        {"DeleteFile", call<void>([](auto& c, auto d) { c.deleteFile("x", d); }), reply(403, ""),
         jsonRequest("POST /api/v1/fs/delete HTTP/1.1", R"({"path":"x"})"),
         "error: Invalid response from guest (status 403)"},
        {"MoveFile", call<void>([](auto& c, auto d) { c.moveFile("a", "b", d); }), ok200,
         jsonRequest("POST /api/v1/fs/move HTTP/1.1", R"({"from":"a","to":"b"})"), "ok"},

        // Accessibility.
        {"TreeOfTheFrontApp",
         call<kit::AXTreeResponse>([](auto& c, auto d) { c.getAccessibilityTree(3, AXTarget::front(), d); }),
         reply(200, tree), request("GET /api/v1/accessibility?depth=3 HTTP/1.1"),
         "ok: " + kit::AXTreeResponse::decode(nlohmann::json::parse(tree)).encode().dump()},
        {"TreeOfVisibleApps", call<kit::AXTreeResponse>([](auto& c, auto d) {
             // Any target but the front app is named in the query; the front app is the default
             // and adds nothing. The 404 shows that this operation passes on the guest's own error
             // text.
             c.getAccessibilityTree(3, AXTarget::visible(), d);
         }),
         reply(404, R"({"error":"Nothing is visible."})"),
         request("GET /api/v1/accessibility?depth=3&target=visible HTTP/1.1"), "error: Nothing is visible."},
        {"TreeWithoutBody",
         call<kit::AXTreeResponse>([](auto& c, auto d) { c.getAccessibilityTree(-1, AXTarget::front(), d); }),
         headOnly, request("GET /api/v1/accessibility?depth=-1 HTTP/1.1"),
         "error: Invalid response from guest (status 200)"},
        {"TreesOfOneProcess", call<std::vector<kit::AXTreeResponse>>([](auto& c, auto d) {
             // For a single process the guest answers one object, not a list, and the client wraps
             // it: one tree in, a list of one out.
             c.getAccessibilityTrees(2, AXTarget::pid(412), d);
         }),
         reply(200, tree), request("GET /api/v1/accessibility?depth=2&target=pid:412 HTTP/1.1"),
         "ok: [" + kit::AXTreeResponse::decode(nlohmann::json::parse(tree)).encode().dump() + "]"},
        {"TreesOfAllApps", call<std::vector<kit::AXTreeResponse>>([](auto& c, auto d) {
             // The answer for all apps is a JSON array, so two trees in the reply become two in
             // the result, in the same order.
             c.getAccessibilityTrees(2, AXTarget::all(), d);
         }),
         reply(200, "[" + tree + "," + tree + "]"),
         request("GET /api/v1/accessibility?depth=2&target=all HTTP/1.1"),
         "ok: [" + kit::AXTreeResponse::decode(nlohmann::json::parse(tree)).encode().dump() + "," +
             kit::AXTreeResponse::decode(nlohmann::json::parse(tree)).encode().dump() + "]"},
        {"TreesOfVisibleAppsNeedAList", call<std::vector<kit::AXTreeResponse>>([](auto& c, auto d) {
             // The counterpart of the single-process row: the same lone object is a decoding
             // failure here, because the visible apps are expected as an array even when there is
             // one.
             c.getAccessibilityTrees(2, AXTarget::visible(), d);
         }),
         reply(200, tree), request("GET /api/v1/accessibility?depth=2&target=visible HTTP/1.1"),
         "error: Failed to decode response"},
        {"ActionOnTheFrontApp", call<void>([](auto& c, auto d) {
             // Label and role are absent and wait is false, and none of the three appears in the
             // body. What is not given is left out, not sent as null or false.
             c.performAccessibilityAction(std::nullopt, std::nullopt, "AXPress", AXTarget::front(), false, d);
         }),
         ok200, jsonRequest("POST /api/v1/accessibility/action HTTP/1.1", R"({"action":"AXPress"})"), "ok"},
        {"ActionThatWaitsOnANamedApp", call<void>([](auto& c, auto d) {
             // With everything given, the label, the role and wait travel in the JSON body while
             // the target goes into the query, with its space encoded as %20.
             c.performAccessibilityAction("OK", "AXButton", "AXPress", AXTarget::app("My App"), true, d);
         }),
         ok200,
         jsonRequest("POST /api/v1/accessibility/action?target=app:My%20App HTTP/1.1",
                     R"({"action":"AXPress","label":"OK","role":"AXButton","wait":true})"),
         "ok"},
        {"ActionAppNameKeepsItsAmpersand", call<void>([](auto& c, auto d) {
             // An unescaped "&" would end the query value after "A" and start a new parameter.
             // Encoded, the name arrives as the one value A%26B%3DC.
             c.performAccessibilityAction(std::nullopt, std::nullopt, "AXPress", AXTarget::app("A&B=C"),
                                          false, d);
         }),
         ok200,
         jsonRequest("POST /api/v1/accessibility/action?target=app:A%26B%3DC HTTP/1.1",
                     R"({"action":"AXPress"})"),
         "ok"},
        {"ActionRefusedWithTheGuestsText", call<void>([](auto& c, auto d) {
             // The text of the reply's "error" field becomes the whole message, with no status
             // number added.
             c.performAccessibilityAction(std::nullopt, std::nullopt, "AXPress", AXTarget::front(), false, d);
         }),
         reply(400, R"({"error":"No element matches."})"),
         jsonRequest("POST /api/v1/accessibility/action HTTP/1.1", R"({"action":"AXPress"})"),
         "error: No element matches."},
        {"ActionRefusedWithANumber", call<void>([](auto& c, auto d) {
             // An "error" that is not a string is no message to show, so the outcome falls back to
             // the status.
             c.performAccessibilityAction(std::nullopt, std::nullopt, "AXPress", AXTarget::front(), false, d);
         }),
         reply(400, R"({"error":7})"),
         jsonRequest("POST /api/v1/accessibility/action HTTP/1.1", R"({"action":"AXPress"})"),
         "error: Invalid response from guest (status 400)"},
        {"ActionRefusedInPlainText", call<void>([](auto& c, auto d) {
             // The same fallback for a body that is not JSON at all: failing to read the reason
             // must not turn into a decoding error that hides the status.
             c.performAccessibilityAction(std::nullopt, std::nullopt, "AXPress", AXTarget::front(), false, d);
         }),
         reply(400, "nope"),
         jsonRequest("POST /api/v1/accessibility/action HTTP/1.1", R"({"action":"AXPress"})"),
         "error: Invalid response from guest (status 400)"},
        {"ActionForbiddenKeepsTheGuestsText", call<void>([](auto& c, auto d) {
             // Status 403 has no special meaning for accessibility actions. Pointer and keyboard
             // input, further down, replace it with a fixed permission message instead.
             c.performAccessibilityAction(std::nullopt, std::nullopt, "AXPress", AXTarget::front(), false, d);
         }),
         reply(403, R"({"error":"Not allowed."})"),
         jsonRequest("POST /api/v1/accessibility/action HTTP/1.1", R"({"action":"AXPress"})"),
         "error: Not allowed."},
        {"MenuItem", call<void>([](auto& c, auto d) {
             // The menu path is sent as an array, one entry for each level, so a title may hold
             // any separator. As with actions, wait is sent when it is true.
             c.triggerMenuItem({"File", "New"}, AXTarget::front(), true, d);
         }),
         ok200,
         jsonRequest("POST /api/v1/accessibility/menu HTTP/1.1", R"({"path":["File","New"],"wait":true})"),
         "ok"},
        {"MenuItemEmptyPath",
         call<void>([](auto& c, auto d) { c.triggerMenuItem({}, AXTarget::front(), false, d); }), ok200,
         jsonRequest("POST /api/v1/accessibility/menu HTTP/1.1", R"({"path":[]})"), "ok"},
        {"SetValueNeverWaits", call<void>([](auto& c, auto d) {
             // This operation takes no wait argument, so the body never has one. The absent role
             // is left out, and the process goes into the query as pid:3.
             c.setAccessibilityValue("v", "Name", std::nullopt, AXTarget::pid(3), d);
         }),
         ok200,
         jsonRequest("POST /api/v1/accessibility/type?target=pid:3 HTTP/1.1",
                     R"({"label":"Name","value":"v"})"),
         "ok"},
        {"FocusedElement",
         call<JSONObject>([](auto& c, auto d) { c.getFocusedElement(AXTarget::front(), d); }),
         reply(200, R"({"role":"AXTextField","n":[1]})"),
         request("GET /api/v1/accessibility/focused HTTP/1.1"), R"(ok: {"n":[1],"role":"AXTextField"})"},
        {"FocusedElementArrayIsEmpty",
         call<JSONObject>([](auto& c, auto d) { c.getFocusedElement(AXTarget::front(), d); }),
         reply(200, "[1]"), request("GET /api/v1/accessibility/focused HTTP/1.1"), "ok: {}"},
        {"FocusedElementTextIsEmpty",
         call<JSONObject>([](auto& c, auto d) { c.getFocusedElement(AXTarget::front(), d); }),
         reply(200, "text"), request("GET /api/v1/accessibility/focused HTTP/1.1"), "ok: {}"},
        {"FocusedElementIgnoresTheGuestsText",
         call<JSONObject>([](auto& c, auto d) { c.getFocusedElement(AXTarget::all(), d); }),
         reply(404, R"({"error":"gone"})"), request("GET /api/v1/accessibility/focused?target=all HTTP/1.1"),
         "error: Invalid response from guest (status 404)"},

        // Input and commands.
        {"PointerActionAlone", call<std::optional<std::string>>([](auto& c, auto d) {
             // The action is the one field that must be there. The empty body comes back as an
             // empty string, which the outcome shows as \"\" to keep it apart from none.
             c.sendPointerEvent("move", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         reply(200, ""), jsonRequest("POST /api/v1/pointer HTTP/1.1", R"({"action":"move"})"), R"(ok: "")"},
        {"PointerWithCoordinates", call<std::optional<std::string>>([](auto& c, auto d) {
             // Coordinates and scroll amounts are doubles: the 100 and -3 passed here are sent as
             // 100.0 and -3.0. The four absent values in between leave no trace in the body, and
             // the reply is handed back as raw text.
             c.sendPointerEvent("click", 100, 200.5, "left", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, -3, true, d);
         }),
         reply(200, R"({"ok":true})"),
         jsonRequest("POST /api/v1/pointer HTTP/1.1",
                     R"({"action":"click","button":"left","deltaY":-3.0,"wait":true,"x":100.0,"y":200.5})"),
         R"(ok: "{"ok":true}")"},
        {"PointerWithoutHeadEnd", call<std::optional<std::string>>([](auto& c, auto d) {
             // Same request as the action-only row, but the reply lacks the end of its head, so
             // there is no body to hand back: the result is none and still a success.
             c.sendPointerEvent("move", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         headOnly, jsonRequest("POST /api/v1/pointer HTTP/1.1", R"({"action":"move"})"), "ok: none"},
        {"PointerNeedsPermission", call<std::optional<std::string>>([](auto& c, auto d) {
             // The guest's text is dropped on purpose of the mapping: for a pointer event, 403
             // stands for the missing accessibility permission whatever the body says.
             c.sendPointerEvent("move", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         reply(403, R"({"error":"whatever"})"),
         jsonRequest("POST /api/v1/pointer HTTP/1.1", R"({"action":"move"})"),
         "error: Connection failed: Accessibility permission required in guest"},
        {"KeyboardWithNothing", call<void>([](auto& c, auto d) {
             // With nothing to send, the body is still a JSON object, "{}", and not empty.
             c.sendKeyboardInput(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         ok200, jsonRequest("POST /api/v1/input HTTP/1.1", "{}"), "ok"},
        {"KeyboardWithEverything", call<void>([](auto& c, auto d) {
             // The rate is a whole number and stays 12, without the fraction that pointer
             // coordinates get. The keys of the expected body are in alphabetical order, not in
             // that of the arguments.
             c.sendKeyboardInput("hi", Texts{"Return"}, Texts{"cmd"}, 12, true, d);
         }),
         ok200,
         jsonRequest("POST /api/v1/input HTTP/1.1",
                     R"({"keys":["Return"],"modifiers":["cmd"],"rate":12,"text":"hi","wait":true})"),
         "ok"},
        {"KeyboardUnauthorized", call<void>([](auto& c, auto d) {
             // Of the two refusals for keyboard input, 401 gets the general message with its
             // status; the permission message belongs to 403.
             c.sendKeyboardInput(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         reply(401, ""), jsonRequest("POST /api/v1/input HTTP/1.1", "{}"),
         "error: Invalid response from guest (status 401)"},
        {"KeyboardNeedsPermission", call<void>([](auto& c, auto d) {
             // The body is empty here, which shows that the permission message comes from the
             // status and needs no text from the guest.
             c.sendKeyboardInput(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         reply(403, ""), jsonRequest("POST /api/v1/input HTTP/1.1", "{}"),
         "error: Connection failed: Accessibility permission required in guest"},
        {"ExecNonZeroExitIsAResult",
         call<kit::ExecResponse>([](auto& c, auto d) { c.exec("false", std::nullopt, std::nullopt, d); }),
         reply(200, R"({"exitCode":1,"stdout":"","stderr":"x"})"),
         jsonRequest("POST /api/v1/exec HTTP/1.1", R"({"command":"false"})"),
         R"(ok: {"exitCode":1,"stderr":"x","stdout":""})"},
        {"ExecWithArguments",
         call<kit::ExecResponse>([](auto& c, auto d) { c.exec("/bin/echo", Texts{"a b"}, 5, d); }), headOnly,
         jsonRequest("POST /api/v1/exec HTTP/1.1", R"({"args":["a b"],"command":"\/bin\/echo","timeout":5})"),
         "error: Invalid response from guest (status 200)"},

        // Screen, batches and diagnostics.
        {"ElementsEmptyBody", call<std::string>([](auto& c, auto d) { c.getElements(d); }), reply(200, ""),
         request("GET /api/v1/elements HTTP/1.1"), "ok: "},
        {"ElementsRefused", call<std::string>([](auto& c, auto d) { c.getElements(d); }),
         reply(503, R"({"error":"Busy."})"), request("GET /api/v1/elements HTTP/1.1"), "error: Busy."},
        {"Screenshot",
         call<PelkoClient::GuestScreenshot>([](auto& c, auto d) { c.captureGuestScreenshot("png", 1, d); }),
         reply(200, std::string(1000, 'p'), {"Content-Type: image/png"}),
         request("GET /vm/screenshot?format=png&scale=1.0 HTTP/1.1"), "ok: image/png 1000 bytes"},
        {"ScreenshotWithoutType", call<PelkoClient::GuestScreenshot>([](auto& c, auto d) {
             // Without a Content-Type the image is labelled application/octet-stream; the type is
             // not worked out from the format asked for. In the query a scale always shows a
             // fraction: 0.25 stays as it is and 1 becomes 1.0.
             c.captureGuestScreenshot("jpeg", 0.25, d);
         }),
         reply(200, "jpg"), request("GET /vm/screenshot?format=jpeg&scale=0.25 HTTP/1.1"),
         "ok: application/octet-stream 3 bytes"},
        {"ScreenshotWithoutBody",
         call<PelkoClient::GuestScreenshot>([](auto& c, auto d) { c.captureGuestScreenshot("png", 0.5, d); }),
         reply(200, ""), request("GET /vm/screenshot?format=png&scale=0.5 HTTP/1.1"),
         "error: Invalid response from guest (status 200)"},
        {"ScreenshotRefused",
         call<PelkoClient::GuestScreenshot>([](auto& c, auto d) { c.captureGuestScreenshot("png", 1, d); }),
         reply(500, R"({"error":"No display."})"),
         request("GET /vm/screenshot?format=png&scale=1.0 HTTP/1.1"), "error: No display."},
        {"AnnotatedScreenshot",
         call<std::string>([](auto& c, auto d) { c.captureGuestAnnotatedScreenshot(0.5, d); }),
         reply(200, "{}"), request("GET /vm/screenshot/annotated?scale=0.5 HTTP/1.1"), "ok: {}"},
        {"Batch", call<std::string>([](auto& c, auto d) { c.executeGuestBatch(waitBatch(5), d); }),
         reply(200, R"({"results":[]})"),
         jsonRequest("POST /api/v1/batch HTTP/1.1", R"({"actions":[{"ms":5,"type":"wait"}]})"),
         R"(ok: {"results":[]})"},
        {"ShowWaitIndicator", call<void>([](auto& c, auto d) { c.showWaitIndicator(d); }), reply(204, ""),
         request("POST /api/v1/overlay/wait-show HTTP/1.1"),
         "error: Invalid response from guest (status 204)"},
        {"HideWaitIndicator", call<void>([](auto& c, auto d) { c.hideWaitIndicator(d); }), reply(200, "x"),
         request("POST /api/v1/overlay/wait-hide HTTP/1.1"), "ok"},
        {"FrontmostApp", call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); }),
         reply(200, R"({"bundleId":"com.apple.finder"})"), request("GET /api/v1/apps/frontmost HTTP/1.1"),
         R"(ok: "com.apple.finder")"},
        {"FrontmostAppEmptyObject",
         call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); }), reply(200, "{}"),
         request("GET /api/v1/apps/frontmost HTTP/1.1"), "ok: none"},
        {"FrontmostAppEmptyIdentifier",
         call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); }),
         reply(200, R"({"bundleId":""})"), request("GET /api/v1/apps/frontmost HTTP/1.1"), "ok: none"},
        {"FrontmostAppMissing",
         call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); }), reply(404, ""),
         request("GET /api/v1/apps/frontmost HTTP/1.1"), "error: Invalid response from guest (status 404)"},
        {"PermissionsWithPrompt", call<std::string>([](auto& c, auto d) { c.checkPermissions(true, d); }),
         reply(200, "{}"), request("POST /api/v1/permissions HTTP/1.1"), "ok: {}"},
        {"PermissionsWithoutPrompt", call<std::string>([](auto& c, auto d) { c.checkPermissions(false, d); }),
         reply(200, "{}"), request("GET /api/v1/permissions HTTP/1.1"), "ok: {}"},
        {"Logs", call<Texts>([](auto& c, auto d) { c.fetchLogs(d); }),
         reply(200, R"({"logs":["one","two"]})"), request("GET /api/v1/logs HTTP/1.1"),
         R"(ok: ["one","two"])"},
        {"LogsWithoutHeadEnd", call<Texts>([](auto& c, auto d) { c.fetchLogs(d); }), headOnly,
         request("GET /api/v1/logs HTTP/1.1"), "ok: []"},
        {"LogsOfAnotherShape", call<Texts>([](auto& c, auto d) { c.fetchLogs(d); }), reply(200, "{}"),
         request("GET /api/v1/logs HTTP/1.1"), "error: Failed to decode response"},

        // Replies that are not whole.
        {"NothingAnswered", call<Texts>([](auto& c, auto d) { c.fetchLogs(d); }), "",
         request("GET /api/v1/logs HTTP/1.1"), "error: Failed to decode response"},
        {"ReplyCutShort", call<Texts>([](auto& c, auto d) { c.listFiles(d); }),
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"files\":[]}", request("GET /api/v1/files HTTP/1.1"),
         "error: Failed to decode response"},
    };
}

class PelkoClientRowTest : public ::testing::TestWithParam<Row> {};

// Runs one row end to end: the client asks the provider for its devices, connects to the socket
// pair, and sends the request to the scripted agent, which logs it and answers. The outcome is
// compared first, then the logged bytes, then the port.
TEST_P(PelkoClientRowTest, SendsTheRequestAndMapsTheReply) {
    const Row& row = GetParam();
    // Shared between the test and the answering agent, so the log stays valid for whichever of
    // them lets go last.
    auto log = std::make_shared<ExchangeLog>();
    auto device = std::make_shared<SocketPairDevice>(answering(log, row.reply));
    // The client takes a function that yields the devices, not the devices themselves. The lambda
    // holds its own reference to the device, and the test keeps another to ask for the ports
    // afterwards.
    PelkoClient client([device] { return PelkoClient::SocketDevices{device}; },
                       platform::DispatchQueue::makeSerial("pelkovm.helper.test"));
    EXPECT_EQ(run(client, row.call), row.expectedOutcome);
    // One exchange for one operation, so no retry went unnoticed. It stops the test on failure,
    // since last() needs an entry to return.
    ASSERT_EQ(log->count(), 1u);
    EXPECT_EQ(parseRequest(log->last().request), row.expectedRequest);
    // The braces make a list with the single element 5000, not a list of 5000 elements. It says
    // that the client connected once, to that port.
    EXPECT_EQ(device->ports(), std::vector<std::uint32_t>{5000});
}

// The names of the rows end up in the test names, so two rows may not share one.
INSTANTIATE_TEST_SUITE_P(Operations, PelkoClientRowTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// A number JSON cannot carry fails the operation through its completion; nothing is sent.
TEST(PelkoClientEncodingTest, ANumberJSONCannotCarryFailsTheCompletion) {
    auto log = std::make_shared<ExchangeLog>();
    auto device = std::make_shared<SocketPairDevice>(answering(log, reply(200, "{}")));
    PelkoClient client([device] { return PelkoClient::SocketDevices{device}; },
                       platform::DispatchQueue::makeSerial("pelkovm.helper.test"));
    // JSON has no way to write NaN, which makes it a value that passes the C++ types and fails
    // when the request is encoded.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The bad number is the x coordinate, next to a valid y: one such field is enough to fail the
    // request.
    EXPECT_EQ(run(client, call<std::optional<std::string>>([nan](auto& c, auto d) {
                      c.sendPointerEvent("click", nan, 1.0, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, false, d);
                  })),
              "error: Failed to encode request");
    kit::BatchRequest batch = waitBatch(5);
    // The options are optional and absent at first, so they have to be created before the next
    // line can reach through them.
    batch.options = kit::BatchOptions{};
    // Puts the NaN deeper, in a nested object of the batch, to show that the check is not limited
    // to top-level fields.
    batch.options->screenshotScale = nan;
    EXPECT_EQ(run(client, call<std::string>([batch](auto& c, auto d) { c.executeGuestBatch(batch, d); })),
              "error: Failed to encode request");
    // Counts connections and not requests: encoding fails before the device is even asked for one,
    // so the agent sees nothing, not even an opened and closed socket.
    EXPECT_EQ(device->connectCount(), 0);
}

// An agent that takes the request and never answers ends the operation with a time-out, not never.
TEST(PelkoClientDeadlineTest, AnAgentThatNeverAnswersTimesTheRequestOut) {
    // These three are declared before the device and the client because the agent's function
    // refers to them and may still be waiting on them when the outcome is in.
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    // The guest's end is taken as an unnamed parameter and so stays open while the function waits.
    // If it were closed, the client would see the end of the connection, which is a different case
    // from silence.
    auto device = std::make_shared<SocketPairDevice>([&](std::uint32_t, TestFd) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping and after each wake-up, so neither a stray
        // wake-up nor a release that comes early leaves the agent in the wrong state.
        released.wait(lock, [&] { return done; });
    });
    PelkoClient client([device] { return PelkoClient::SocketDevices{device}; },
                       platform::DispatchQueue::makeSerial("pelkovm.helper.test"));
    // Set before the request starts, and short, so that the test does not sit through the client's
    // normal deadline.
    client.setRequestDeadline(std::chrono::milliseconds(300));
    // Kept for later, not checked here, so that the agent is let go first whatever the outcome
    // was.
    const auto outcome = run(client, call<std::string>([](auto& c, auto d) { c.getElements(d); }));
    {
        // Changed under the mutex: otherwise the agent could find done false, miss the
        // notification and then sleep for good.
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
    // The text is taken from the error itself, so a new wording does not break the test, while a
    // different kind of error does.
    EXPECT_EQ(outcome, "error: " + std::string(kit::PelkoClientError::timeout().errorDescription()));
}

// A request of the client completing on arrival, started on an event loop, waits for the guest on
// that loop and completes on its thread, with the reply or, from an agent that never answers,
// with a time-out of the same loop.
TEST(PelkoClientOnArrivalTest, ARequestStartedOnAnEventLoopCompletesOnThatLoop) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    auto log = std::make_shared<ExchangeLog>();
    // The scripted agent for the first connection, made once and called from the device's function
    // below, which decides by connection whether to use it.
    const auto answer = answering(log, reply(200, R"({"files":["/a"]})"));
    // Atomic because the device may run its function on different threads for the two connections.
    std::atomic<int> connections{0};
    // The first connection is answered, the second never.
    auto device = std::make_shared<SocketPairDevice>([&](std::uint32_t port, TestFd guestEnd) {
        // The old value is compared, so the first connection sees 0 and is answered. The later one
        // sees 1 and falls through to the wait, with its end held open in guestEnd.
        if (connections++ == 0)
            return answer(port, std::move(guestEnd));
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return done; });
    });
    PelkoClient client([device] { return PelkoClient::SocketDevices{device}; },
                       platform::DispatchQueue::makeSerial("pelkovm.helper.test"));
    // Comes before completingOnArrival(), so the deadline is in place when the second client is
    // made from this one; the time-out expected at the end depends on it.
    client.setRequestDeadline(std::chrono::milliseconds(300));
    // Gives a client whose completions run where the reply arrives, in place of the main loop that
    // run() turns in the other tests. This test therefore waits on futures and turns no main loop.
    const auto onArrival = client.completingOnArrival();
    ASSERT_TRUE(onArrival);
    platform::EventLoop loop("test");

    // Carries two things out of the loop's thread: the outcome, and whether the completion ran on
    // that loop.
    std::promise<std::pair<Outcome, bool>> listed;
    // The request has to be started from inside the loop, since the loop it starts on is the one
    // it waits and completes on.
    loop.post([&] {
        onArrival->listFiles([&](platform::Result<Texts> result) {
            // isCurrent() must be asked here, inside the completion; on the test's thread it would
            // say nothing about where the completion ran.
            listed.set_value({outcomeOf(result), loop.isCurrent()});
        });
    });
    auto outcome = listed.get_future();
    // Bounded, so a completion that never comes fails the test and does not hang it. 20 seconds
    // leaves ample room over the 300 ms deadline.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::make_pair(Outcome(R"(ok: ["/a"])"), true));
    // Looked at before the second request starts, while the last entry in the log is surely that
    // of the first.
    EXPECT_EQ(parseRequest(log->last().request), request("GET /api/v1/files HTTP/1.1"));

    // A promise can be set once, so the second request gets a new one.
    std::promise<std::pair<Outcome, bool>> elements;
    loop.post([&] {
        // Opens the second connection, which the agent takes and leaves unanswered. Its completion
        // can come from the deadline alone, and has to come on the same loop.
        onArrival->getElements([&](platform::Result<std::string> result) {
            elements.set_value({outcomeOf(result), loop.isCurrent()});
        });
    });
    auto timedOut = elements.get_future();
    // Stored and not asserted at once: an early return here would leave the agent's function
    // waiting with done still false.
    const bool ready = timedOut.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
    // Now that the agent is free the test may stop. It must do so before get(), which would block
    // without limit on a promise that was not set.
    ASSERT_TRUE(ready);
    // Both halves count: the error is the time-out, and true says that it was delivered on the
    // loop's own thread.
    EXPECT_EQ(
        timedOut.get(),
        std::make_pair("error: " + std::string(kit::PelkoClientError::timeout().errorDescription()), true));
}

}  // namespace
}  // namespace pelko::helper
