// Every operation against the simulated guest of a running machine: the requests as the guest
// received them (recorded by a relay in front of the machine's socket device) and what the client
// made of the guest's real replies.
#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PelkoClientTestSupport.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <pwd.h>
#include <filesystem>
#include <fstream>

namespace pelko::helper {
namespace {

using namespace testing;
using kit::AXTarget;
using Texts = std::vector<std::string>;
namespace fs = std::filesystem;

// Takes the name from the password entry of the user running the test and falls back to "user"
// when there is no entry or the name is empty. The expected guest paths are built on it, so they
// match only while the simulated guest names its home directory the same way.
std::string userName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_name && *entry->pw_name ? entry->pw_name : "user";
}

// A path as the guest sees it. To look at the same place on the host, pass it through hostPath
// first.
std::string home() {
    return "/Users/" + userName();
}

// What the outcome must be: exactly this text, or (contains) hold it.
struct Expect {
    // Compared with the whole outcome string, including its prefix: "ok" for a call without a
    // value, "ok: " and the value, or "error: " and the message.
    std::string text;
    // False asks for equality. True suits replies that carry parts a test cannot predict, where a
    // fragment has to do.
    bool contains = false;
};
Expect exactly(std::string text) {
    return {std::move(text), false};
}
Expect holding(std::string text) {
    return {std::move(text), true};
}

// One operation with the single request it must cause and the outcome it must give. The rows of
// one list share a guest, so a row may rely on what the rows above it did.
struct Row {
    std::string name;
    ClientCall call;
    ReceivedRequest expectedRequest;
    Expect expected;
};

// Puts a recorder between the client and a running machine. GoogleTest builds a new fixture for
// each test, so no guest state carries over from one test to the next, while within a test it
// builds up from row to row.
class PelkoClientGuestTest : public ::testing::Test {
protected:
    // The recorder wraps the machine's first socket device, so the machine must have at least one.
    // The client gets a source that returns the recorder instead of the device, which sends its
    // connections through the log, and it works on the machine's own queue.
    void SetUp() override {
        recorder = std::make_shared<RecordingSocketDevice>(machine.virtualMachine()->socketDevices().front());
        client = std::make_unique<PelkoClient>(
            [device = recorder] { return PelkoClient::SocketDevices{device}; }, machine.queue());
    }

    // Runs the rows in order, each to its end before the next begins. For each it checks the
    // outcome first, then that exactly one request was recorded, then that request's contents.
    void runRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The log keeps growing over the whole test, so a row is judged by the difference: if
            // 4 requests were there before it, 5 must be there after.
            const std::size_t before = recorder->log()->count();
            const Outcome outcome = run(*client, row.call);
            // The containment check prints the outcome itself, because a failed search would
            // otherwise show only two positions.
            if (row.expected.contains)
                EXPECT_NE(outcome.find(row.expected.text), std::string::npos) << outcome;
            else
                EXPECT_EQ(outcome, row.expected.text);
            // Has to hold before the last request is read: if the row sent nothing, last() would
            // give the request of an earlier row. A failing ASSERT leaves runRows but not the test
            // that called it, so the remaining rows are skipped and the checks after runRows still
            // run.
            ASSERT_EQ(recorder->log()->count(), before + 1);
            EXPECT_EQ(parseRequest(recorder->log()->last().request), row.expectedRequest);
        }
    }

    // Maps an absolute guest path to the host file that stands behind it. The leading slash must
    // go, because joining a filesystem path with an absolute one discards the left side:
    // "/Users/ann/moved" becomes "Users/ann/moved" under the guest root. The argument must not be
    // empty, as substr(1) would then throw.
    fs::path hostPath(const std::string& guestPath) const {
        return machine.guestRoot() / guestPath.substr(1);
    }

    // Declared first and so destroyed last: the client goes before the recorder, and both go
    // before the machine whose device and queue they use.
    TestMachine machine;
    std::shared_ptr<RecordingSocketDevice> recorder;
    std::unique_ptr<PelkoClient> client;
};

// The rows depend on their order. The offered file is listed and fetched while it is still queued,
// then the queue is cleared and listed again to show it empty. The URL announced during the setup
// is what the pending-URL row gets back.
TEST_F(PelkoClientGuestTest, ClipboardFilesAndURLs) {
    const fs::path offered = machine.scratchPath("offered file.txt");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the guest is told to queue it.
    std::ofstream(offered) << "from the guest";
    // Set explicitly so that the umask has no say. The fetched file reports the mode as a decimal
    // number: octal 0640 is 6*64 + 4*8 = 416, the number in the FetchFile row.
    fs::permissions(offered, fs::perms(0640));
    machine.control({{"op", "announceURL"}, {"url", "https://example.com/a?b=c"}});
    // The guest answers with the path it gave the file on its side. That path, not the host's, is
    // what the list and fetch rows use.
    const std::string queued = machine.control({{"op", "queueFile"}, {"path", offered.string()}}).at("path");
    // The rows below build their expected requests from home(), so a guest with another home
    // directory stops the test here instead of failing row after row.
    ASSERT_EQ(queued, home() + "/Desktop/offered file.txt");

    const fs::path upload = machine.scratchPath("upload.txt");
    std::ofstream(upload) << "to the guest";

    runRows({
        {"SetClipboard",
         call<void>([](auto& c, auto d) { c.setClipboard("hello", "public.utf8-plain-text", d); }),
         request(
             "POST /api/v1/clipboard HTTP/1.1",
             {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.utf8-plain-text"}},
             "hello"),
         exactly("ok")},
        {"GetClipboard", call<kit::ClipboardGetResponse>([](auto& c, auto d) { c.getClipboard(d); }),
         request("GET /api/v1/clipboard HTTP/1.1"), exactly("ok: public.utf8-plain-text hello")},
        {"ListFiles", call<Texts>([](auto& c, auto d) { c.listFiles(d); }),
         request("GET /api/v1/files HTTP/1.1"), exactly(R"(ok: [")" + queued + R"("])")},
        {"FetchFile", call<kit::FetchedFile>([queued](auto& c, auto d) { c.fetchFile(queued, d); }),
         request("GET /api/v1/files/" + home() + "/Desktop/offered%20file.txt HTTP/1.1"),
         exactly("ok: offered file.txt 416 from the guest")},
        {"FetchMissingFile",
         call<kit::FetchedFile>([](auto& c, auto d) { c.fetchFile(home() + "/none.txt", d); }),
         request("GET /api/v1/files/" + home() + "/none.txt HTTP/1.1"),
         exactly("error: Invalid response from guest (status 404)")},
        {"ClearFileQueue", call<void>([](auto& c, auto d) { c.clearFileQueue(d); }),
         request("DELETE /api/v1/files HTTP/1.1"), exactly("ok")},
        {"ListEmptiedFiles", call<Texts>([](auto& c, auto d) { c.listFiles(d); }),
         request("GET /api/v1/files HTTP/1.1"), exactly("ok: []")},
        {"PendingURLs", call<Texts>([](auto& c, auto d) { c.fetchPendingURLs(d); }),
         request("GET /api/v1/urls HTTP/1.1"), exactly(R"(ok: ["https://example.com/a?b=c"])")},
        {"OpenPath", call<void>([](auto& c, auto d) { c.openPath(home(), d); }),
         jsonRequest("POST /api/v1/open HTTP/1.1", R"({"path":"\/Users\/)" + userName() + R"("})"),
         exactly("ok")},
        {"SendFile", call<std::string>([upload](auto& c, auto d) {
             // The mode travels as octal digits, so 0600 becomes "600" and not 384. The file name
             // goes into a header with its space as it is, whereas the fetch row above has to
             // write the space in its URL as %20.
             c.sendFile(upload, "notes/a b.txt", "batch-1", true, 0600, {}, d);
         }),
         request("POST /api/v1/files/receive HTTP/1.1",
                 {{"Content-Type", "application/octet-stream"},
                  {"X-Filename", "notes/a b.txt"},
                  {"X-Batch-ID", "batch-1"},
                  {"X-Batch-Last", "true"},
                  {"X-Permissions", "600"}},
                 "to the guest"),
         exactly("ok: " + home() + "/Downloads/notes/a b.txt")},
    });

    // The reply only states where the file went, so the test also reads it from the guest's
    // directory on the host. If the file were missing, the stream would yield an empty string and
    // the comparison would fail.
    std::ifstream stored(hostPath(home() + "/Downloads/notes/a b.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "to the guest");
}

// The application rows follow one story: TextEdit is launched and comes to the front, Finder is
// activated and refuses to quit, then TextEdit quits. The file rows do the same with one
// directory, which is made, listed, moved and deleted.
TEST_F(PelkoClientGuestTest, ApplicationsAndFileSystem) {
    // The directory name a&b=c+d holds characters that have a meaning in a query. The list request
    // writes them as %26, %3D and %2B and leaves the slash and tilde alone, while the JSON bodies
    // carry them unchanged. The guest's reply shows the tilde expanded to the home directory.
    runRows({
        {"ListApps", call<kit::AppListResponse>([](auto& c, auto d) { c.listApps(d); }),
         request("GET /api/v1/apps HTTP/1.1"), holding(R"("bundleId":"com.apple.finder")")},
        {"LaunchApp", call<void>([](auto& c, auto d) { c.launchApp("com.apple.TextEdit", d); }),
         jsonRequest("POST /api/v1/apps/launch HTTP/1.1", R"({"bundleId":"com.apple.TextEdit"})"),
         exactly("ok")},
        {"FrontmostAfterLaunch",
         call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); }),
         request("GET /api/v1/apps/frontmost HTTP/1.1"), exactly(R"(ok: "com.apple.TextEdit")")},
        {"ActivateApp", call<void>([](auto& c, auto d) { c.activateApp("com.apple.finder", d); }),
         jsonRequest("POST /api/v1/apps/activate HTTP/1.1", R"({"bundleId":"com.apple.finder"})"),
         exactly("ok")},
        {"QuitAppRefused", call<void>([](auto& c, auto d) { c.quitApp("com.apple.finder", d); }),
         jsonRequest("POST /api/v1/apps/quit HTTP/1.1", R"({"bundleId":"com.apple.finder"})"),
         exactly("error: Invalid response from guest (status 403)")},
        {"QuitApp", call<void>([](auto& c, auto d) { c.quitApp("com.apple.TextEdit", d); }),
         jsonRequest("POST /api/v1/apps/quit HTTP/1.1", R"({"bundleId":"com.apple.TextEdit"})"),
         exactly("ok")},
        {"LaunchUnknownApp", call<void>([](auto& c, auto d) { c.launchApp("com.example.none", d); }),
         jsonRequest("POST /api/v1/apps/launch HTTP/1.1", R"({"bundleId":"com.example.none"})"),
         exactly("error: Invalid response from guest (status 404)")},
        {"Mkdir", call<void>([](auto& c, auto d) { c.mkdir("~/a&b=c+d", d); }),
         jsonRequest("POST /api/v1/fs/mkdir HTTP/1.1", R"({"path":"~\/a&b=c+d"})"), exactly("ok")},
        {"ListDirectoryNamedWithQueryCharacters",
         call<kit::FSListResponse>([](auto& c, auto d) { c.listDirectory("~/a&b=c+d", d); }),
         request("GET /api/v1/fs?path=~/a%26b%3Dc%2Bd HTTP/1.1"),
         exactly(R"(ok: {"entries":[],"path":")" + home() + R"(/a&b=c+d"})")},
        {"MoveFile", call<void>([](auto& c, auto d) { c.moveFile("~/a&b=c+d", "~/moved", d); }),
         jsonRequest("POST /api/v1/fs/move HTTP/1.1", R"({"from":"~\/a&b=c+d","to":"~\/moved"})"),
         exactly("ok")},
        {"DeleteFile", call<void>([](auto& c, auto d) { c.deleteFile("~/moved", d); }),
         jsonRequest("POST /api/v1/fs/delete HTTP/1.1", R"({"path":"~\/moved"})"), exactly("ok")},
        {"ListMissingDirectory",
         call<kit::FSListResponse>([](auto& c, auto d) { c.listDirectory("/no such", d); }),
         request("GET /api/v1/fs?path=/no%20such HTTP/1.1"),
         exactly("error: Invalid response from guest (status 404)")},
    });
    // Looks at the disk, not at a reply. The "ok" of the move row is what tells that the directory
    // had been there before.
    EXPECT_FALSE(fs::exists(hostPath(home() + "/moved")));
}

// Finder is in front because nothing else has been launched on this fresh machine. The two exec
// rows show that a command's failure is not the call's failure: "false" ends with exit code 1 and
// the outcome is still "ok".
TEST_F(PelkoClientGuestTest, AccessibilityInputAndCommands) {
    runRows({
        {"TreeOfTheFrontApp",
         call<kit::AXTreeResponse>([](auto& c, auto d) { c.getAccessibilityTree(3, AXTarget::front(), d); }),
         request("GET /api/v1/accessibility?depth=3 HTTP/1.1"), holding(R"("app":"Finder")")},
        {"TreesOfVisibleApps", call<std::vector<kit::AXTreeResponse>>([](auto& c, auto d) {
             // The visible target is written into the query. The front target of the row above
             // leaves no trace in its request, so the guest takes it as the default.
             c.getAccessibilityTrees(2, AXTarget::visible(), d);
         }),
         request("GET /api/v1/accessibility?depth=2&target=visible HTTP/1.1"),
         holding(R"(ok: [{"app":"Finder")")},
        {"TreesOfAMissingApp", call<std::vector<kit::AXTreeResponse>>([](auto& c, auto d) {
             // The name is percent-encoded but the colon after "app" is not. The error is the
             // guest's own sentence, not the status text other failing rows get.
             c.getAccessibilityTrees(2, AXTarget::app("No Such"), d);
         }),
         request("GET /api/v1/accessibility?depth=2&target=app:No%20Such HTTP/1.1"),
         exactly("error: No application named No Such is running.")},
        {"ActionWithoutItsElement", call<void>([](auto& c, auto d) {
             // Arguments that are absent or at their default are left out of the body: no second
             // element argument, no target for the front application and no entry for the false
             // flag.
             c.performAccessibilityAction("Nothing Here", std::nullopt, "AXPress", AXTarget::front(), false,
                                          d);
         }),
         jsonRequest("POST /api/v1/accessibility/action HTTP/1.1",
                     R"({"action":"AXPress","label":"Nothing Here"})"),
         holding("error: No element matches")},
        {"MenuItem", call<void>([](auto& c, auto d) {
             // Here the flag is true and does appear in the body, as "wait".
             c.triggerMenuItem({"File", "New Finder Window"}, AXTarget::front(), true, d);
         }),
         jsonRequest("POST /api/v1/accessibility/menu HTTP/1.1",
                     R"({"path":["File","New Finder Window"],"wait":true})"),
         exactly("ok")},
        {"FocusedElement",
         call<PelkoClient::JSONObject>([](auto& c, auto d) { c.getFocusedElement(AXTarget::front(), d); }),
         request("GET /api/v1/accessibility/focused HTTP/1.1"), holding("ok: {")},
        {"PointerMove", call<std::optional<std::string>>([](auto& c, auto d) {
             // Coordinates are sent as floating-point numbers, so the whole number 10 is written
             // 10.0. The guest's reply comes back as raw JSON text in a string, hence the quote
             // before the brace.
             c.sendPointerEvent("move", 10, 20.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, false, d);
         }),
         jsonRequest("POST /api/v1/pointer HTTP/1.1", R"({"action":"move","x":10.0,"y":20.5})"),
         holding("ok: \"{")},
        {"PointerActionUnknown", call<std::optional<std::string>>([](auto& c, auto d) {
             // The client does not check the action's name. It sends "fly" as given, and the
             // refusal is the guest's status 400.
             c.sendPointerEvent("fly", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         jsonRequest("POST /api/v1/pointer HTTP/1.1", R"({"action":"fly"})"),
         exactly("error: Invalid response from guest (status 400)")},
        {"Keyboard", call<void>([](auto& c, auto d) {
             c.sendKeyboardInput("hi", std::nullopt, std::nullopt, std::nullopt, false, d);
         }),
         jsonRequest("POST /api/v1/input HTTP/1.1", R"({"text":"hi"})"), exactly("ok")},
        {"Exec",
         call<kit::ExecResponse>([](auto& c, auto d) { c.exec("echo", Texts{"hello"}, std::nullopt, d); }),
         jsonRequest("POST /api/v1/exec HTTP/1.1", R"({"args":["hello"],"command":"echo"})"),
         exactly(R"(ok: {"exitCode":0,"stderr":"","stdout":"hello\n"})")},
        {"ExecFailingCommand",
         call<kit::ExecResponse>([](auto& c, auto d) { c.exec("false", std::nullopt, 10, d); }),
         jsonRequest("POST /api/v1/exec HTTP/1.1", R"({"command":"false","timeout":10})"),
         exactly(R"(ok: {"exitCode":1,"stderr":"","stdout":""})")},
    });
}

TEST_F(PelkoClientGuestTest, ScreenBatchesAndDiagnostics) {
    // The scale is written with a decimal point even when whole, so 1 becomes 1.0. An unknown
    // format such as gif is sent as it is and refused by the guest, whose message becomes the
    // outcome.
    runRows({
        {"Elements", call<std::string>([](auto& c, auto d) { c.getElements(d); }),
         request("GET /api/v1/elements HTTP/1.1"), holding(R"("elements":)")},
        {"Screenshot",
         call<PelkoClient::GuestScreenshot>([](auto& c, auto d) { c.captureGuestScreenshot("png", 1, d); }),
         request("GET /vm/screenshot?format=png&scale=1.0 HTTP/1.1"), holding("ok: image/png ")},
        {"ScreenshotInAnUnknownFormat",
         call<PelkoClient::GuestScreenshot>([](auto& c, auto d) { c.captureGuestScreenshot("gif", 0.5, d); }),
         request("GET /vm/screenshot?format=gif&scale=0.5 HTTP/1.1"),
         exactly("error: The screenshot format gif is not png or jpeg.")},
        {"AnnotatedScreenshot",
         call<std::string>([](auto& c, auto d) { c.captureGuestAnnotatedScreenshot(0.25, d); }),
         request("GET /vm/screenshot/annotated?scale=0.25 HTTP/1.1"), holding("ok: {")},
        {"Batch", call<std::string>([](auto& c, auto d) { c.executeGuestBatch(waitBatch(1), d); }),
         jsonRequest("POST /api/v1/batch HTTP/1.1", R"({"actions":[{"ms":1,"type":"wait"}]})"),
         holding("ok: {")},
        {"ShowWaitIndicator", call<void>([](auto& c, auto d) { c.showWaitIndicator(d); }),
         request("POST /api/v1/overlay/wait-show HTTP/1.1"), exactly("ok")},
        {"HideWaitIndicator", call<void>([](auto& c, auto d) { c.hideWaitIndicator(d); }),
         request("POST /api/v1/overlay/wait-hide HTTP/1.1"), exactly("ok")},
        {"FrontmostApp", call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); }),
         request("GET /api/v1/apps/frontmost HTTP/1.1"), exactly(R"(ok: "com.apple.finder")")},
        {"Permissions", call<std::string>([](auto& c, auto d) { c.checkPermissions(true, d); }),
         request("POST /api/v1/permissions HTTP/1.1"), holding(R"("accessibility":true)")},
        {"Logs", call<Texts>([](auto& c, auto d) { c.fetchLogs(d); }), request("GET /api/v1/logs HTTP/1.1"),
         holding("Booted")},
    });
}

TEST_F(PelkoClientGuestTest, WithoutItsAgentTheGuestRefusesAndTheFrameworksErrorComesThrough) {
    // Switches off the agent while the machine keeps running, so the device is still found and it
    // is the connection to the port that fails.
    machine.control({{"op", "agent"}, {"enabled", false}});
    EXPECT_EQ(
        run(*client, call<Texts>([](auto& c, auto d) { c.listFiles(d); })),
        "error: The connection to port 5000 of the virtual machine failed: nothing listens on the port.");
    // Starts as the opposite of the expected answer, so the check below passes only if the
    // callback really delivered false.
    bool healthy = true;
    bool answered = false;
    client->checkHealth([&](bool result) {
        healthy = result;
        answered = true;
    });
    // The callback arrives through the main loop, which has to run for it. Stopping here on a
    // timeout keeps the next line from judging a value nobody set.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return answered; }));
    EXPECT_FALSE(healthy);
    // Neither the operation nor the probe got a connection, so no request reached the log.
    EXPECT_EQ(recorder->log()->count(), 0u);
}

// The client the helper builds: from the machine and its queue.
TEST(PelkoClientMachineTest, ReachesTheAgentThroughTheMachinesSocketDevice) {
    // Declared before the client so that it outlives it.
    TestMachine machine;
    // Takes the machine itself, where the fixture passes a source of devices. This way the client
    // has to find the socket device on its own.
    PelkoClient client(machine.virtualMachine(), machine.queue());
    EXPECT_TRUE(client.hasVirtualMachine());
    EXPECT_EQ(run(client, call<std::optional<std::string>>([](auto& c, auto d) { c.getFrontmostApp(d); })),
              R"(ok: "com.apple.finder")");

    bool healthy = false;
    bool answered = false;
    client.checkHealth([&](bool result) {
        healthy = result;
        answered = true;
    });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return answered; }));
    EXPECT_TRUE(healthy);

    // A raw connection to the event stream is handed over open: its first line is there to read.
    std::optional<platform::VirtioSocketConnection> events;
    // The result is moved from, so the connection ends up owned by the optional outside the
    // callback and stays open after the callback returns.
    client.connectRaw(5003, [&](platform::Result<platform::VirtioSocketConnection> result) {
        events = std::move(result).value();
    });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return events.has_value(); }));
    // Zero-filled, and the read takes at most 63 bytes, so the text is terminated whatever
    // arrives.
    char first[64] = {};
    EXPECT_GT(::read(events->fileDescriptor(), first, sizeof first - 1), 0);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a leading brace.
    EXPECT_EQ(std::string(first).rfind("{", 0), 0u);
}

}  // namespace
}  // namespace pelko::helper
