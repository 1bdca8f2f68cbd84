// Every automation endpoint through the socket against the simulated guest of a running machine:
// the request as the guest received it (or that it was not asked), and the reply the client got.
#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PelkoClientTestSupport.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "helper/runtime/HostAPIService.h"
#include "helper/runtime/HostAPIServiceTestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <QByteArray>

#include <filesystem>
#include <optional>

namespace pelko::helper {
namespace {

using testing::ReceivedRequest;
namespace fs = std::filesystem;

// Takes the name from the password entry of the real user id. The tests expect the simulated
// guest's home folder to be /Users/ followed by this name. The result is a copy, so a later
// getpwuid call, which may reuse its static entry, cannot change it.
std::string userName() {
    const passwd* entry = ::getpwuid(::getuid());
    // The three checks run left to right: no entry, a null name and an empty name all end in
    // "user", and the name is not dereferenced before it is known to exist.
    return entry && entry->pw_name && *entry->pw_name ? entry->pw_name : "user";
}

// A request as the client writes it to the socket.
std::string sent(const std::string& line, const std::string& body = {}, const std::string& headers = {}) {
    // The extra headers are pasted in as they are, so the caller must end each one with CRLF.
    std::string request = line + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
    // An empty body adds no Content-Length at all. A row that wants an explicit length of zero
    // passes that header itself, which is how EmptyBody differs from NoBody.
    if (!body.empty())
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The first CRLF is the blank line that ends the head. The body after it is not escaped, so it
    // may hold NUL bytes or line breaks.
    return request + "\r\n" + body;
}

// The body is sent as given and not parsed here, so rows can also use it for text that is broken
// JSON, such as "{".
std::string sentJSON(const std::string& line, const std::string& body) {
    return sent(line, body, "Content-Type: application/json\r\n");
}

// A request as the guest receives it from the client.
ReceivedRequest guestGets(const std::string& line, std::map<std::string, std::string> headers = {},
                          std::optional<std::string> body = std::nullopt) {
    // Both headers are set after the caller's, so they replace any value passed in under the same
    // name. The map was taken by value, and the caller's copy stays as it was.
    headers["Host"] = "localhost";
    headers["Connection"] = "close";
    // A missing body and an empty one are different expectations: nullopt expects no
    // Content-Length, while an empty string expects a length of 0.
    if (body)
        headers["Content-Length"] = std::to_string(body->size());
    return {line + " HTTP/1.1", headers, body.value_or("")};
}

// The body is expected as exact text, not as parsed JSON, so rows must spell it the way the client
// writes it, with keys in alphabetical order: {"type":"wait","ms":1} goes in and
// {"ms":1,"type":"wait"} is expected.
ReceivedRequest guestGetsJSON(const std::string& line, const std::string& body) {
    return guestGets(line, {{"Content-Type", "application/json"}}, body);
}

// What the client must get: status line, content type and body (exactly, or holding the text).
struct Reply {
    // Code and reason phrase as they follow "HTTP/1.1 ", for instance "200 OK". They are compared
    // to the end of the line.
    std::string status;
    // The whole header value: an added parameter such as a charset would fail the row.
    std::string contentType;
    std::string body;
    // When true, the body only has to contain the text. An empty text then accepts any body, which
    // the JPEG row uses to check just the status and type.
    bool bodyHolds = false;
};

Reply json(const std::string& body) {
    return {"200 OK", "application/json", body};
}
// For replies whose remaining content the row does not pin down. A part of "{" asks for little
// more than that some JSON object came back.
Reply jsonHolding(const std::string& part) {
    return {"200 OK", "application/json", part, true};
}
Reply okReply() {
    return json(R"({"ok":true})");
}
// The message goes through the JSON library, so quotes in it are escaped, and dump() without
// arguments writes the compact form. As the body is compared exactly, the service must answer with
// that same compact object.
Reply error(const std::string& status, const std::string& message) {
    return {status, "application/json", nlohmann::json{{"error", message}}.dump()};
}
Reply badRequest(const std::string& message) {
    return error("400 Bad Request", message);
}
// The path is given without its query: a request for /api/v2/nothing?x=1 is answered with "Not
// found: /api/v2/nothing".
Reply notFound(const std::string& path) {
    return error("404 Not Found", "Not found: " + path);
}
// Used whenever the guest's side fails, also when the guest itself answered with a 400, 403 or
// 404. That status then appears only in the message, and the client still gets a 500.
Reply failed(const std::string& message) {
    return error("500 Internal Server Error", message);
}

// One exchange and what must come of it. Rows of one list run in order against the same machine,
// so a row may depend on what an earlier one left behind.
struct Row {
    // Only labels failures in the test output and plays no part in the checks.
    std::string name;
    std::string request;
    // Nothing: the guest must not be asked.
    std::optional<ReceivedRequest> guestReceives;
    Reply reply;
};

// Joins a simulated machine, a client that reaches it through a recording device, and a listening
// service. A new fixture is built for each test, so guest state carries over between rows but not
// between tests.
class HostAPIGuestProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorder wraps the machine's first socket device. Its log is how the tests see what
        // reached the guest and notice when nothing did.
        m_recorder = std::make_shared<testing::RecordingSocketDevice>(
            m_machine.virtualMachine()->socketDevices().front());
        // The client gets its devices from this function, so handing it the recorder alone puts
        // all its connections on the log. The lambda holds its own reference to the recorder.
        m_client = std::make_shared<PelkoClient>(
            [device = m_recorder] { return PelkoClient::SocketDevices{device}; }, m_machine.queue());
        m_service = std::make_unique<HostAPIService>("Proxy VM");
        m_service->start(m_client, nullptr);
        // A fatal failure in SetUp makes the framework skip the test body, so no row is tried
        // against a socket that nobody listens on.
        ASSERT_TRUE(m_service->isListening());
    }

    // Sends the rows one after another and checks first the reply, then the guest's log. A failed
    // ASSERT returns from this function and leaves out the remaining rows, while a failed EXPECT
    // lets them go on.
    void runRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The log grows over the whole test, so a row is judged by the difference from this
            // count and not by the total.
            const std::size_t before = m_recorder->log()->count();
            const std::string reply = testing::exchange(m_service->socketPath(), {row.request});
            // The first blank line ends the head. Later ones belong to the body, as in the binary
            // clipboard row, whose bytes contain CRLF CRLF themselves.
            const auto headEnd = reply.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos) << reply;
            // Two bytes of the separator are kept so that the last header also ends in CRLF and
            // the searches below can match it. With the separator found at 21, the head is the
            // first 23 bytes and the body starts at 25.
            const std::string head = reply.substr(0, headEnd + 2);
            const std::string body = reply.substr(headEnd + 4);
            EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 " + row.reply.status);
            // The leading CRLF ties the match to the start of a line and the trailing one to the
            // end of the value.
            EXPECT_NE(head.find("\r\nContent-Type: " + row.reply.contentType + "\r\n"), std::string::npos)
                << head;
            // The announced length must equal the bytes that really came, and Connection: close
            // must follow directly. This holds for the empty 204 reply too, which must announce 0.
            EXPECT_NE(
                head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n"),
                std::string::npos)
                << head;
            if (row.reply.bodyHolds)
                EXPECT_NE(body.find(row.reply.body), std::string::npos) << body;
            else
                EXPECT_EQ(body, row.reply.body);
            // Without an expected request the log must not have grown: the service has to answer
            // by itself, before it contacts the guest.
            if (!row.guestReceives) {
                EXPECT_EQ(m_recorder->log()->count(), before);
                continue;
            }
            // Exactly one request may have been added. The check is fatal because last() would
            // otherwise return an earlier row's request or read an empty log.
            ASSERT_EQ(m_recorder->log()->count(), before + 1);
            EXPECT_EQ(testing::parseRequest(m_recorder->log()->last().request), *row.guestReceives);
        }
    }

    // Members are destroyed in reverse order, so the service goes first, then the client and the
    // recorder, and the machine they work on goes last.
    testing::TestMachine m_machine;
    std::shared_ptr<testing::RecordingSocketDevice> m_recorder;
    std::shared_ptr<PelkoClient> m_client;
    std::unique_ptr<HostAPIService> m_service;
};

// Pins the defaults the guest is sent: png at scale 1.0 for a screenshot, 0.5 for an annotated
// one. Format= is ignored because of its capital, scale=2&scale=3 becomes 2.0, and scale=abc falls
// back to 1.0. An unknown format is still passed on, and the guest's refusal comes back as a 500.
// Batch bodies, by contrast, are checked before the guest is asked.
TEST_F(HostAPIGuestProxyTest, ScreenBatchesAndElements) {
    runRows({
        {"Screenshot",
         sent("GET /vm/screenshot"),
         guestGets("GET /vm/screenshot?format=png&scale=1.0"),
         {"200 OK", "image/png", "\x89PNG", true}},
        {"ScreenshotQueryNamesAreCaseSensitiveAndTheFirstWins",
         sent("GET /vm/screenshot?Format=jpeg&scale=2&scale=3"),
         guestGets("GET /vm/screenshot?format=png&scale=2.0"),
         {"200 OK", "image/png", "\x89PNG", true}},
        {"ScreenshotScaleThatDoesNotParse",
         sent("GET /vm/screenshot?format=jpeg&scale=abc"),
         guestGets("GET /vm/screenshot?format=jpeg&scale=1.0"),
         {"200 OK", "image/jpeg", "", true}},
        {"ScreenshotFormatTheGuestRefuses", sent("GET /vm/screenshot?format=gif"),
         guestGets("GET /vm/screenshot?format=gif&scale=1.0"),
         failed("The screenshot format gif is not png or jpeg.")},
        {"AnnotatedScreenshot", sent("GET /vm/screenshot/annotated"),
         guestGets("GET /vm/screenshot/annotated?scale=0.5"), jsonHolding("{")},
        {"AnnotatedScreenshotScale", sent("GET /vm/screenshot/annotated?scale=0.25"),
         guestGets("GET /vm/screenshot/annotated?scale=0.25"), jsonHolding("{")},
        {"Batch", sentJSON("POST /api/v1/batch", R"({"actions":[{"type":"wait","ms":1}]})"),
         guestGetsJSON("POST /api/v1/batch", R"({"actions":[{"ms":1,"type":"wait"}]})"), jsonHolding("{")},
        {"BatchWithoutBody", sent("POST /api/v1/batch"), std::nullopt, badRequest("Request body required")},
        {"BatchNotARequest", sentJSON("POST /api/v1/batch", "[1]"), std::nullopt, badRequest("Invalid JSON")},
        {"BatchNotJSON", sentJSON("POST /api/v1/batch", "{"), std::nullopt, badRequest("Invalid JSON")},
        {"Elements", sent("GET /api/v1/elements"), guestGets("GET /api/v1/elements"),
         jsonHolding(R"("elements":)")},
        {"PermissionsWithAnyMethodAskWithoutPrompting", sent("DELETE /api/v1/permissions"),
         guestGets("GET /api/v1/permissions"), jsonHolding(R"("accessibility":true)")},
    });
}

// The order of the rows matters: the first needs a clipboard nobody has filled, and ReadBack
// expects the bytes the row before it stored. The other rows settle the type: an X-Clipboard-Type
// header is used in any case, and a body is unpacked as JSON only under a JSON content type, whose
// case and parameters do not count. Otherwise the text is stored as it stands, as plain text.
TEST_F(HostAPIGuestProxyTest, Clipboard) {
    // The length is given because the literal holds a NUL, at which the constructor would
    // otherwise stop after four bytes. The ten are 0x89, P, N, G, NUL, 0xFF and two CRLF pairs.
    const std::string binary("\x89PNG\0\xff\r\n\r\n", 10);
    runRows({
        {"EmptyGuestClipboardHasNoContent",
         sent("GET /api/v1/clipboard"),
         guestGets("GET /api/v1/clipboard"),
         {"204 No Content", "application/json", ""}},
        {"BytesWithTheirTypeHeader",
         sent("POST /api/v1/clipboard", binary, "X-Clipboard-Type: public.png\r\n"),
         guestGets("POST /api/v1/clipboard",
                   {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.png"}},
                   binary),
         okReply()},
        {"ReadBack",
         sent("GET /api/v1/clipboard"),
         guestGets("GET /api/v1/clipboard"),
         {"200 OK", "application/octet-stream", binary}},
        {"LowerCaseTypeHeader", sent("POST /api/v1/clipboard", "abc", "x-clipboard-type: public.html\r\n"),
         guestGets("POST /api/v1/clipboard",
                   {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.html"}},
                   "abc"),
         okReply()},
        {"JSONContent",
         sent("POST /api/v1/clipboard", R"({"content":"hi"})",
              "Content-Type: application/json; charset=utf-8\r\n"),
         guestGets(
             "POST /api/v1/clipboard",
             {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.utf8-plain-text"}},
             "hi"),
         okReply()},
        {"JSONContentWithItsType",
         sent("POST /api/v1/clipboard", R"({"content":"<b>","type":"public.html"})",
              "content-type: Application/JSON\r\n"),
         guestGets("POST /api/v1/clipboard",
                   {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.html"}},
                   "<b>"),
         okReply()},
        {"JSONTextWithoutAJSONContentTypeIsPlainText", sent("POST /api/v1/clipboard", R"({"content":"hi"})"),
         guestGets(
             "POST /api/v1/clipboard",
             {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.utf8-plain-text"}},
             R"({"content":"hi"})"),
         okReply()},
        {"EmptyBody", sent("POST /api/v1/clipboard", "", "Content-Length: 0\r\n"), std::nullopt,
         badRequest("Request body required")},
        {"NoBody", sent("POST /api/v1/clipboard"), std::nullopt, badRequest("Request body required")},
    });
}

// Compares the reply byte for byte, since runRows does not look at X-Clipboard-Type. This also
// fixes the order of the headers.
TEST_F(HostAPIGuestProxyTest, ClipboardReplyCarriesTheGuestsType) {
    // The text is put on the clipboard inside the guest, so the type in the reply cannot be left
    // over from an earlier request through the service.
    m_machine.control({{"op", "setClipboard"}, {"text", "hello"}});
    EXPECT_EQ(testing::exchange(m_service->socketPath(), {sent("GET /api/v1/clipboard")}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n"
              "Connection: close\r\nX-Clipboard-Type: public.utf8-plain-text\r\n\r\nhello");
}

// Launch must come before FrontmostAfterLaunch and Quit, which both count on TextEdit running. A
// missing body, an array and a bundleId that is a number all get the same "Need bundleId" without
// the guest being asked.
TEST_F(HostAPIGuestProxyTest, Applications) {
    runRows({
        {"List", sent("GET /api/v1/apps"), guestGets("GET /api/v1/apps"),
         jsonHolding(R"("bundleId":"com.apple.finder")")},
        {"Launch", sentJSON("POST /api/v1/apps/launch", R"({"bundleId":"com.apple.TextEdit"})"),
         guestGetsJSON("POST /api/v1/apps/launch", R"({"bundleId":"com.apple.TextEdit"})"), okReply()},
        {"FrontmostAfterLaunch", sent("GET /api/v1/apps/frontmost"), guestGets("GET /api/v1/apps/frontmost"),
         json(R"({"bundleId":"com.apple.TextEdit"})")},
        {"Activate", sentJSON("POST /api/v1/apps/activate", R"({"bundleId":"com.apple.finder"})"),
         guestGetsJSON("POST /api/v1/apps/activate", R"({"bundleId":"com.apple.finder"})"), okReply()},
        {"QuitRefusedByTheGuest", sentJSON("POST /api/v1/apps/quit", R"({"bundleId":"com.apple.finder"})"),
         guestGetsJSON("POST /api/v1/apps/quit", R"({"bundleId":"com.apple.finder"})"),
         failed("Invalid response from guest (status 403)")},
        {"Quit", sentJSON("POST /api/v1/apps/quit", R"({"bundleId":"com.apple.TextEdit"})"),
         guestGetsJSON("POST /api/v1/apps/quit", R"({"bundleId":"com.apple.TextEdit"})"), okReply()},
        {"LaunchBodyAnArray", sentJSON("POST /api/v1/apps/launch", R"(["com.apple.TextEdit"])"), std::nullopt,
         badRequest("Need bundleId")},
        {"ActivateBundleIdANumber", sentJSON("POST /api/v1/apps/activate", R"({"bundleId":5})"), std::nullopt,
         badRequest("Need bundleId")},
        {"QuitWithoutBody", sent("POST /api/v1/apps/quit"), std::nullopt, badRequest("Need bundleId")},
        {"ListWithAnotherMethod", sent("POST /api/v1/apps"), std::nullopt, notFound("/api/v1/apps")},
    });
}

// A depth that does not parse becomes 5, but -1 is a number and is passed on. The front target is
// the default and is left out of the guest's request; pid:12x does not parse and so ends up there
// too. A target's space travels as %20 on both legs. An action of the wrong type counts as missing
// and becomes AXPress, whereas a menu path with a single non-text entry is refused.
TEST_F(HostAPIGuestProxyTest, Accessibility) {
    runRows({
        {"TreeOfTheFrontApp", sent("GET /api/v1/accessibility"),
         guestGets("GET /api/v1/accessibility?depth=5"), jsonHolding(R"({"app":"Finder")")},
        {"DepthThatDoesNotParse", sent("GET /api/v1/accessibility?depth=abc"),
         guestGets("GET /api/v1/accessibility?depth=5"), jsonHolding(R"({"app":"Finder")")},
        {"NegativeDepthPassedOn", sent("GET /api/v1/accessibility?depth=-1&target=front"),
         guestGets("GET /api/v1/accessibility?depth=-1"), jsonHolding(R"({"app":"Finder")")},
        {"VisibleIsAnArray", sent("GET /api/v1/accessibility?depth=2&target=visible"),
         guestGets("GET /api/v1/accessibility?depth=2&target=visible"), jsonHolding(R"([{"app":"Finder")")},
        {"AllIsAnArray", sent("GET /api/v1/accessibility?depth=1&target=all"),
         guestGets("GET /api/v1/accessibility?depth=1&target=all"), jsonHolding(R"([{"app":"Finder")")},
        {"TargetThatDoesNotParseIsFront", sent("GET /api/v1/accessibility?depth=1&target=pid:12x"),
         guestGets("GET /api/v1/accessibility?depth=1"), jsonHolding(R"({"app":"Finder")")},
        {"AppTheGuestDoesNotRun", sent("GET /api/v1/accessibility?depth=1&target=app:No%20Such"),
         guestGets("GET /api/v1/accessibility?depth=1&target=app:No%20Such"),
         failed("No application named No Such is running.")},
        {"Focused", sent("GET /api/v1/accessibility/focused?target=app:Finder"),
         guestGets("GET /api/v1/accessibility/focused?target=app:Finder"), jsonHolding("{")},
        {"ActionDefaultsToPress", sentJSON("POST /api/v1/accessibility/action", R"({"action":7})"),
         guestGetsJSON("POST /api/v1/accessibility/action", R"({"action":"AXPress"})"), okReply()},
        {"ActionWithoutItsElement",
         sentJSON("POST /api/v1/accessibility/action?target=app:Finder", R"({"label":"Nothing Here"})"),
         guestGetsJSON("POST /api/v1/accessibility/action?target=app:Finder",
                       R"({"action":"AXPress","label":"Nothing Here"})"),
         {"500 Internal Server Error", "application/json", "No element matches", true}},
        {"ActionWithoutBody", sent("POST /api/v1/accessibility/action"), std::nullopt,
         badRequest("Invalid JSON")},
        {"ActionBodyNotAnObject", sentJSON("POST /api/v1/accessibility/action", R"("AXPress")"), std::nullopt,
         badRequest("Invalid JSON")},
        {"Menu", sentJSON("POST /api/v1/accessibility/menu", R"({"path":["File","New Finder Window"]})"),
         guestGetsJSON("POST /api/v1/accessibility/menu", R"({"path":["File","New Finder Window"]})"),
         okReply()},
        {"MenuPathNotAllText", sentJSON("POST /api/v1/accessibility/menu", R"({"path":["File",1]})"),
         std::nullopt, badRequest("Need path array")},
        {"MenuPathAText", sentJSON("POST /api/v1/accessibility/menu", R"({"path":"File"})"), std::nullopt,
         badRequest("Need path array")},
        {"TypeWhereNothingTakesText",
         sentJSON("POST /api/v1/accessibility/type", R"({"value":"hello","role":"AXTextField"})"),
         guestGetsJSON("POST /api/v1/accessibility/type", R"({"role":"AXTextField","value":"hello"})"),
         failed("No element to type into in Finder.")},
        {"TypeWithoutValue", sentJSON("POST /api/v1/accessibility/type", R"({"label":"x"})"), std::nullopt,
         badRequest("Need value")},
    });
}

// Shows how bodies are rebuilt on the way: x of 10 arrives as 10.0, and the keyboard's rate and a
// timeout of 2.5 are dropped. A NUL in a command or argument is not caught here but reaches the
// guest, whose 400 the client sees as a 500. Paths and methods must match exactly, so "get" finds
// no endpoint.
TEST_F(HostAPIGuestProxyTest, InputCommandsAndFiles) {
    // Only the Open row expects its slashes escaped, as \/ in the JSON body. In queries they stay
    // plain, so %2FUsers reaches the guest as /Users.
    const std::string home = "/Users/" + userName();
    runRows({
        {"Pointer", sentJSON("POST /api/v1/pointer", R"({"action":"click","x":10,"y":20})"),
         guestGetsJSON("POST /api/v1/pointer", R"({"action":"click","x":10.0,"y":20.0})"), jsonHolding("{")},
        {"PointerWithoutAction", sentJSON("POST /api/v1/pointer", R"({"x":1})"), std::nullopt,
         badRequest("Need action")},
        {"PointerActionTheGuestRefuses", sentJSON("POST /api/v1/pointer", R"({"action":"fly"})"),
         guestGetsJSON("POST /api/v1/pointer", R"({"action":"fly"})"),
         failed("Invalid response from guest (status 400)")},
        {"Keyboard", sentJSON("POST /api/v1/input", R"({"text":"hi","rate":2.5})"),
         guestGetsJSON("POST /api/v1/input", R"({"text":"hi"})"), okReply()},
        {"KeyboardWithoutBody", sent("POST /api/v1/input"), std::nullopt, badRequest("Invalid JSON")},
        {"Exec", sentJSON("POST /api/v1/exec", R"({"command":"echo","args":["hello"]})"),
         guestGetsJSON("POST /api/v1/exec", R"({"args":["hello"],"command":"echo"})"),
         json(R"({"exitCode":0,"stderr":"","stdout":"hello\n"})")},
        {"ExecFractionalTimeoutIsNone", sentJSON("POST /api/v1/exec", R"({"command":"false","timeout":2.5})"),
         guestGetsJSON("POST /api/v1/exec", R"({"command":"false"})"),
         json(R"({"exitCode":1,"stderr":"","stdout":""})")},
        {"ExecWithoutCommand", sentJSON("POST /api/v1/exec", R"({"args":[]})"), std::nullopt,
         badRequest("Need command")},
        {"ExecCommandHoldingNUL", sentJSON("POST /api/v1/exec", R"({"command":"echo a\u0000b"})"),
         guestGetsJSON("POST /api/v1/exec", R"({"command":"echo a\u0000b"})"),
         failed("Invalid response from guest (status 400)")},
        {"ExecArgumentHoldingNUL", sentJSON("POST /api/v1/exec", R"({"command":"echo","args":["a\u0000b"]})"),
         guestGetsJSON("POST /api/v1/exec", R"({"args":["a\u0000b"],"command":"echo"})"),
         failed("Invalid response from guest (status 400)")},
        {"ExecWithAnotherMethod", sent("GET /api/v1/exec"), std::nullopt, notFound("/api/v1/exec")},
        {"Open", sentJSON("POST /api/v1/open", R"({"path":")" + home + R"("})"),
         guestGetsJSON("POST /api/v1/open", R"({"path":"\/Users\/)" + userName() + R"("})"), okReply()},
        {"OpenWithoutPath", sentJSON("POST /api/v1/open", "{}"), std::nullopt, badRequest("Need path")},
        {"Files", sent("GET /api/v1/files"), guestGets("GET /api/v1/files"), json(R"({"files":[]})")},
        {"ClearFiles", sent("DELETE /api/v1/files"), guestGets("DELETE /api/v1/files"), okReply()},
        {"FilesWithAnotherMethod", sent("PUT /api/v1/files"), std::nullopt, notFound("/api/v1/files")},
        {"HomeFolder", sent("GET /api/v1/fs"), guestGets("GET /api/v1/fs?path=~"),
         jsonHolding(R"("path":")" + home + R"(")")},
        {"FolderFromTheQuery", sent("GET /api/v1/fs?path=%2FUsers"), guestGets("GET /api/v1/fs?path=/Users"),
         jsonHolding(R"("path":"/Users")")},
        {"MissingFolder", sent("GET /api/v1/fs?path=/no%20such"), guestGets("GET /api/v1/fs?path=/no%20such"),
         failed("Invalid response from guest (status 404)")},
        {"LowerCaseMethodIsNoMatch", sent("get /api/v1/fs"), std::nullopt, notFound("/api/v1/fs")},
        {"UnknownPathWithoutItsQuery", sent("GET /api/v2/nothing?x=1"), std::nullopt,
         notFound("/api/v2/nothing")},
    });
}

// A folder's name is bytes, UTF-8 or not, and a listing gives it as {"bytes": base64}: its
// escapes in the query reach the guest as the same bytes, so the folder can be listed through the
// socket as through the agent itself.
TEST_F(HostAPIGuestProxyTest, AFolderIsListedByTheBytesItsEscapesName) {
    const std::string home = "/Users/" + userName();
    // Builds the form expected for a path that is not valid UTF-8 and so cannot be a JSON string.
    // The bytes 0x61 0xFF, for example, would appear as {"bytes":"Yf8="}.
    const auto bytesForm = [](const std::string& path) {
        return R"("path":{"bytes":")" + QByteArray::fromStdString(path).toBase64().toStdString() + R"("})";
    };
    // One folder under its several spellings: the raw bytes on disk, the escapes in the query, and
    // the fragment the listing must contain.
    struct Name {
        const char* what;
        std::string name;
        std::string escaped;
        std::string listedPath;
    };
    // The first three names are not valid UTF-8: a byte that never occurs in it, a lone 0xE9, and
    // a three-byte sequence without its last byte. The last two are valid and come back as plain
    // strings. dir%25FF must be decoded once only, to the literal name dir%FF; a second decoding
    // would lead to the folder of the first entry.
    const Name names[] = {
        {"FFByte", "dir\xFF", "dir%FF", bytesForm(home + "/dir\xFF")},
        {"Latin1Byte", "caf\xE9", "caf%E9", bytesForm(home + "/caf\xE9")},
        {"CutSequence", "cut\xE2\x82", "cut%E2%82", bytesForm(home + "/cut\xE2\x82")},
        {"UTF8", "caf\xC3\xA9", "caf%C3%A9", R"("path":")" + home + "/caf\xC3\xA9\""},
        {"PercentSign", "dir%FF", "dir%25FF", R"("path":")" + home + "/dir%FF\""},
    };
    // The machine's folder goes with a QTemporaryDir, which cannot name what is not UTF-8.
    struct RemovedAtEnd {
        std::vector<fs::path> folders;
        // Runs when the test body ends, also after a fatal failure, and so before the fixture
        // takes the machine down. The error_code overload keeps a failed removal from throwing out
        // of the destructor.
        ~RemovedAtEnd() {
            std::error_code ignored;
            for (const auto& folder : folders)
                fs::remove_all(folder, ignored);
        }
    } made;
    std::vector<Row> rows;
    for (const Name& name : names) {
        // The leading slash is cut off because appending an absolute path replaces the left side:
        // with it, the folder would be made in the host's own /Users and not under the guest's
        // root. The path is noted before the folder is created, so a creation that fails halfway
        // is cleaned up as well.
        made.folders.push_back(m_machine.guestRoot() / home.substr(1) / name.name);
        fs::create_directories(made.folders.back());
        // The request uses ~/ while the listing must show the full home path, so the row also
        // covers the home folder being resolved. The guest is expected to receive the same escapes
        // the client sent.
        rows.push_back({std::string("List") + name.what, sent("GET /api/v1/fs?path=~/" + name.escaped),
                        guestGets("GET /api/v1/fs?path=~/" + name.escaped), jsonHolding(name.listedPath)});
    }
    runRows(rows);
}

// With the agent off, the connection is refused before a request can be recorded, so the row
// expects an unchanged log and a 500 carrying the connection error. /health still answers 200,
// since it does not involve the guest.
TEST_F(HostAPIGuestProxyTest, AGuestWithoutItsAgentFailsEveryOperation) {
    m_machine.control({{"op", "agent"}, {"enabled", false}});
    runRows({
        {"Apps", sent("GET /api/v1/apps"), std::nullopt,
         failed("The connection to port 5000 of the virtual machine failed: nothing listens on the port.")},
        {"HealthIsTheHelpersOwn", sent("GET /health"), std::nullopt, json(R"({"status":"ok"})")},
    });
}

}  // namespace
}  // namespace pelko::helper
