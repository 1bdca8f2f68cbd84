// The agent API of the real guest program: every operation's reply shape, clipboard and files in
// both directions, and paths that try to leave the guest's file system.
#include "kit/protocol/AXTreeResponse.h"
#include "kit/protocol/AppListResponse.h"
#include "kit/protocol/BatchResponse.h"
#include "kit/protocol/ExecResponse.h"
#include "kit/protocol/FSListResponse.h"
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/FileReceiveResponse.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/URLListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestRuntime.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace pelko::guest::testing {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

using Reply = kit::HTTPResponseParser::ReplyWithHeaders;
using kit::WireCoding;

// One request to a guest that has just started, with the reply it must give. Without a `body` the
// request carries neither body nor Content-Type; an empty `check` means that the status alone is
// compared.
struct APIRow {
    const char* name;
    const char* method;
    const char* target;
    std::optional<const char*> body;
    int status;
    std::function<void(const Reply&, const GuestProcess&)> check;
};

// Passes when the body is a JSON object whose `error` is text ending in a full stop. A missing
// body is parsed as empty text, which makes the parser throw, and GoogleTest reports that as a
// failure of the row.
void isErrorSentence(const Reply& reply, const GuestProcess&) {
    const auto body = nlohmann::json::parse(reply.body.value_or(""));
    ASSERT_TRUE(body.is_object());
    ASSERT_TRUE(body.at("error").is_string());
    EXPECT_TRUE(body.at("error").get<std::string>().ends_with("."));
}

// Reads the body as the given protocol record. A reply without a body goes in as empty text, so
// the empty optional is never dereferenced.
template <typename Record>
Record decoded(const Reply& reply) {
    return WireCoding::decodeBody<Record>(reply.body.value_or(""));
}

// The body as plain JSON, for checks that look at single fields or that pass it on to a record's
// own decoder. It may be an array despite the name: `TreesOfAll` gets one.
nlohmann::json object(const Reply& reply) {
    return nlohmann::json::parse(reply.body.value_or(""));
}

// GoogleTest finds this through the row's namespace and prints the name when a test fails;
// otherwise it would dump the row's raw bytes.
void PrintTo(const APIRow& row, std::ostream* out) {
    *out << row.name;
}

// The rows are independent, since the fixture starts a new guest for each. What they expect is
// therefore the state right after boot: Finder alone is running, the file queue and the clipboard
// are empty, and "Booted" is the first log line. A row's name becomes part of its test's name, so
// it must be unique and made of letters, digits and underscores.
const APIRow apiRows[] = {
    {"Health", "GET", "/health", {}, 200, {}},
    {"Apps",
     "GET",
     "/api/v1/apps",
     {},
     200,
     [](const Reply& r, const GuestProcess&) {
         // The size is asserted before `apps[0]` is read: a fatal failure leaves the lambda, so an
         // empty list cannot be indexed.
         const auto apps = decoded<kit::AppListResponse>(r).apps;
         ASSERT_EQ(apps.size(), 1u);
         EXPECT_EQ(apps[0].bundleId, "com.apple.finder");
         EXPECT_TRUE(apps[0].isActive);
     }},
    {"Frontmost",
     "GET",
     "/api/v1/apps/frontmost",
     {},
     200,
     [](const Reply& r, const GuestProcess&) { EXPECT_EQ(object(r).at("bundleId"), "com.apple.finder"); }},
    {"Launch", "POST", "/api/v1/apps/launch", R"({"bundleId":"com.apple.TextEdit"})", 200, {}},
    {"LaunchUnknown", "POST", "/api/v1/apps/launch", R"({"bundleId":"com.example.none"})", 404,
     isErrorSentence},
    {"LaunchWithoutBundle", "POST", "/api/v1/apps/launch", R"({"bundleId":5})", 400, isErrorSentence},
    {"Activate", "POST", "/api/v1/apps/activate", R"({"bundleId":"com.apple.finder"})", 200, {}},
    {"QuitFinder", "POST", "/api/v1/apps/quit", R"({"bundleId":"com.apple.finder"})", 403, isErrorSentence},
    {"ListHome",
     "GET",
     "/api/v1/fs?path=~",
     {},
     200,
     [](const Reply& r, const GuestProcess& g) {
         // `~` comes back expanded to the guest's own path. The guest's user folder is named like
         // the last part of the host folder that holds it: a host home ending in `/tester` is
         // `/Users/tester` in the guest.
         EXPECT_EQ(decoded<kit::FSListResponse>(r).path, "/Users/" + g.home().filename().string());
     }},
    {"ListMissing", "GET", "/api/v1/fs?path=/nowhere", {}, 404, isErrorSentence},
    {"Mkdir", "POST", "/api/v1/fs/mkdir", R"({"path":"~/Made/Deeper"})", 200,
     [](const Reply&, const GuestProcess& g) {
         // Looks on the host's disk rather than asking the guest again, so the folder must really
         // exist. Neither level was there before, which means that the missing parent has to be
         // made too.
         EXPECT_TRUE(fs::is_directory(g.home() / "Made" / "Deeper"));
     }},
    {"DeleteHome", "POST", "/api/v1/fs/delete", R"({"path":"~"})", 403, isErrorSentence},
    {"MoveMissing", "POST", "/api/v1/fs/move", R"({"from":"~/a","to":"~/b"})", 404, isErrorSentence},
    {"FileQueue",
     "GET",
     "/api/v1/files",
     {},
     200,
     [](const Reply& r, const GuestProcess&) {
         EXPECT_TRUE(decoded<kit::FileListResponse>(r).files.empty());
     }},
    {"ClearQueue", "DELETE", "/api/v1/files", {}, 200, {}},
    {"FetchMissing", "GET", "/api/v1/files//Users/none.txt", {}, 404, isErrorSentence},
    {"URLs",
     "GET",
     "/api/v1/urls",
     {},
     200,
     [](const Reply& r, const GuestProcess&) { EXPECT_TRUE(decoded<kit::URLListResponse>(r).urls.empty()); }},
    {"Logs",
     "GET",
     "/api/v1/logs",
     {},
     200,
     [](const Reply& r, const GuestProcess&) {
         // The log runs from oldest to newest, so the boot line stands in front whatever has been
         // logged since.
         EXPECT_EQ(decoded<kit::LogListResponse>(r).logs.front(), "Booted");
     }},
    {"EmptyClipboard", "GET", "/api/v1/clipboard", {}, 204, {}},
    {"Tree",
     "GET",
     "/api/v1/accessibility?depth=2",
     {},
     200,
     [](const Reply& r, const GuestProcess&) {
         const auto tree = kit::AXTreeResponse::decode(object(r));
         EXPECT_EQ(tree.app, "Finder");
         EXPECT_EQ(tree.tree->role, "AXApplication");
     }},
    {"TreesOfAll",
     "GET",
     "/api/v1/accessibility?depth=1&target=all",
     {},
     200,
     [](const Reply& r, const GuestProcess&) {
         // For `target=all` the reply is an array with one tree per app, and Finder is the one app
         // running.
         EXPECT_EQ(WireCoding::decode<std::vector<kit::AXTreeResponse>>(object(r)).size(), 1u);
     }},
    {"TreeOfMissingPid", "GET", "/api/v1/accessibility?target=pid:99999", {}, 404, isErrorSentence},
    {"TreeOfBadTarget", "GET", "/api/v1/accessibility?target=nonsense", {}, 400, isErrorSentence},
    {"Focused",
     "GET",
     "/api/v1/accessibility/focused",
     {},
     200,
     [](const Reply& r, const GuestProcess&) { EXPECT_EQ(object(r).at("role"), "AXList"); }},
    {"Action", "POST", "/api/v1/accessibility/action", R"({"label":"Back","action":"AXPress"})", 200, {}},
    {"ActionOnNothing", "POST", "/api/v1/accessibility/action", R"({"label":"No Such"})", 404,
     isErrorSentence},
    {"ActionUnknown", "POST", "/api/v1/accessibility/action", R"({"label":"Back","action":"AXFly"})", 400,
     isErrorSentence},
    {"Menu", "POST", "/api/v1/accessibility/menu", R"({"path":["File","New Finder Window"]})", 200, {}},
    {"MenuMissing", "POST", "/api/v1/accessibility/menu", R"({"path":["File","Nope"]})", 404,
     isErrorSentence},
    {"TypeIntoList", "POST", "/api/v1/accessibility/type", R"({"value":"x"})", 400, isErrorSentence},
    {"Pointer", "POST", "/api/v1/pointer", R"({"action":"move","x":10,"y":300})", 200,
     [](const Reply& r, const GuestProcess&) { EXPECT_EQ(object(r).at("y"), 300); }},
    {"PointerUnknown", "POST", "/api/v1/pointer", R"({"action":"fly"})", 400, isErrorSentence},
    {"InputEmpty", "POST", "/api/v1/input", "{}", 200, {}},
    {"InputNotJSON", "POST", "/api/v1/input", "{", 400, isErrorSentence},
    {"Exec", "POST", "/api/v1/exec", R"({"command":"echo hi; echo oops >&2; exit 3"})", 200,
     [](const Reply& r, const GuestProcess&) {
         // A command that fails is still a successful request: the status is 200 and the shell's 3
         // travels in `exitCode`. The two output streams have to arrive apart, each with its
         // newline.
         const auto result = decoded<kit::ExecResponse>(r);
         EXPECT_EQ(result.exitCode, 3);
         EXPECT_EQ(result.stdout, "hi\n");
         EXPECT_EQ(result.stderr, "oops\n");
     }},
    {"ExecArgumentsSkipTheShell", "POST", "/api/v1/exec",
     R"({"command":"printf","args":["%s|","a b","$HOME;x"]})", 200,
     [](const Reply& r, const GuestProcess&) {
         // `printf` repeats its format for each argument left, so `%s|` with `a b` and `$HOME;x`
         // gives `a b|$HOME;x|`. A shell in between would split the first at its space, expand
         // `$HOME` and end the command at the semicolon.
         EXPECT_EQ(decoded<kit::ExecResponse>(r).stdout, "a b|$HOME;x|");
     }},
    {"ExecRunsInHome", "POST", "/api/v1/exec", R"({"command":"pwd"})", 200,
     [](const Reply& r, const GuestProcess& g) {
         // The command sees the host's real path, not `/Users/...`. The expected side is made
         // canonical because `pwd` may print the folder with links resolved, while `home()` may
         // still lead through one.
         EXPECT_EQ(decoded<kit::ExecResponse>(r).stdout, fs::canonical(g.home()).string() + "\n");
     }},
    {"ExecTimeout", "POST", "/api/v1/exec", R"({"command":"sleep 30","timeout":1})", 200,
     [](const Reply& r, const GuestProcess&) { EXPECT_EQ(decoded<kit::ExecResponse>(r).exitCode, 124); }},
    {"ExecWithoutCommand", "POST", "/api/v1/exec", "{}", 400, isErrorSentence},
    {"Elements",
     "GET",
     "/api/v1/elements",
     {},
     200,
     [](const Reply& r, const GuestProcess&) {
         EXPECT_FALSE(WireCoding::decode<std::vector<kit::BatchElement>>(object(r).at("elements")).empty());
     }},
    {"Screenshot",
     "GET",
     "/vm/screenshot?format=png&scale=0.5",
     {},
     200,
     [](const Reply& r, const GuestProcess&) {
         EXPECT_EQ(r.headers.at("Content-Type"), "image/png");
         // The hex escape ends at `P`, which is no hex digit, so the literal is the byte 0x89
         // followed by the letters PNG.
         EXPECT_TRUE(r.body->starts_with("\x89PNG"));
     }},
    {"ScreenshotJPEG",
     "GET",
     "/vm/screenshot?format=jpeg&scale=1.0",
     {},
     200,
     [](const Reply& r, const GuestProcess&) { EXPECT_EQ(r.headers.at("Content-Type"), "image/jpeg"); }},
    {"ScreenshotGIF", "GET", "/vm/screenshot?format=gif", {}, 400, isErrorSentence},
    {"Annotated",
     "GET",
     "/vm/screenshot/annotated?scale=0.25",
     {},
     200,
     [](const Reply& r, const GuestProcess& guest) {
         const auto reply = object(r);
         // 320 pixels at a scale of 0.25 stand for a picture 1280 wide at full scale.
         EXPECT_EQ(kit::BatchDisplayInfo::decode(reply.at("display")).screenshotWidth, 320);
         // The frames outline what the picture shows: the screen's, at the picture's scale.
         EXPECT_EQ(reply.at("scale"), 0.25);
         // Asks the same guest for the unscaled frames. Nothing acts on the desktop between the
         // two requests, so both lists describe the same elements in the same order and can be
         // compared by index.
         const auto onScreen = guest.json("GET", "/api/v1/elements")["body"].at("elements");
         ASSERT_EQ(reply.at("elements").size(), onScreen.size());
         ASSERT_FALSE(onScreen.empty());
         // Half a pixel of tolerance leaves room for frames rounded to whole pixels: a side of 101
         // becomes 25.25, and 25 passes.
         for (std::size_t i = 0; i < onScreen.size(); ++i)
             for (const char* side : {"x", "y", "w", "h"})
                 EXPECT_NEAR(reply["elements"][i]["frame"][side].get<double>(),
                             onScreen[i]["frame"][side].get<double>() * 0.25, 0.5);
     }},
    {"Batch", "POST", "/api/v1/batch",
     R"({"actions":[{"type":"wait","ms":1},{"type":"nope"},{"type":"wait"}]})", 200,
     [](const Reply& r, const GuestProcess&) {
         // The first wait completes, the unknown type fails, and the batch stops there. So one
         // step is completed of three, while `steps` has two entries: the success and the failure.
         // The third action leaves no entry, and the request itself still answers 200.
         const auto batch = kit::BatchResponse::decode(object(r));
         EXPECT_FALSE(batch.success);
         EXPECT_EQ(batch.stepsCompleted, 1);
         EXPECT_EQ(batch.stepsTotal, 3);
         EXPECT_EQ(batch.steps.size(), 2u);
     }},
    {"BatchMalformed", "POST", "/api/v1/batch", R"({"nope":1})", 400, isErrorSentence},
    {"WaitShow", "POST", "/api/v1/overlay/wait-show", {}, 200, {}},
    {"WaitHide", "POST", "/api/v1/overlay/wait-hide", {}, 200, {}},
    {"Permissions", "GET", "/api/v1/permissions", {}, 200, {}},
    {"OpenHome", "POST", "/api/v1/open", R"({"path":"~"})", 200, {}},
    {"OpenMissing", "POST", "/api/v1/open", R"({"path":"~/missing"})", 404, isErrorSentence},
    {"UnknownPath", "GET", "/nowhere", {}, 404, isErrorSentence},
    {"WrongMethod", "PUT", "/api/v1/files", {}, 405, isErrorSentence},
};

// Gives each row a guest process of its own, so that a row which quits, deletes or launches
// something cannot change what another row sees. When the start fails, the fatal assertion in
// `SetUp` keeps the test body from running.
class GuestAPITest : public ::testing::TestWithParam<APIRow> {
protected:
    void SetUp() override { ASSERT_TRUE(m_guest.start()); }
    void TearDown() override {
        m_guest.kill();
        // Checked after the kill, so that a guest which outlives its test fails that very test
        // rather than disturbing later ones.
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }
    GuestProcess m_guest;
};

TEST_P(GuestAPITest, ReplyHasItsShape) {
    const auto& row = GetParam();
    // The content type goes along only with a body. Rows such as `WaitShow` thus also show that a
    // POST with neither is accepted.
    const auto reply = m_guest.request(
        row.method, row.target, row.body ? std::optional<std::string>(*row.body) : std::nullopt,
        row.body ? kit::HTTPUtilities::Headers{{"Content-Type", "application/json"}}
                 : kit::HTTPUtilities::Headers{});
    // Not fatal, so the row's own check runs as well after a wrong status. The reply's body is
    // printed because it usually holds the error sentence that explains the mismatch.
    EXPECT_EQ(reply.statusCode, row.status) << reply.body.value_or("");
    if (row.check)
        row.check(reply, m_guest);
}

// Names the tests after their rows, as in `Operations/GuestAPITest.ReplyHasItsShape/Health`, so
// that a single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Operations, GuestAPITest, ::testing::ValuesIn(apiRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The same life cycle for tests that need several requests in a row. GoogleTest builds a new
// fixture for each test, so state such as the clipboard carries over between the requests of one
// test but not between tests.
class GuestAgentTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_guest.start()); }
    void TearDown() override {
        m_guest.kill();
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }
    GuestProcess m_guest;
};

TEST_F(GuestAgentTest, ClipboardKeepsBytesAndType) {
    // The length is given because the bytes contain a zero: built from the literal alone, the
    // string would end after eight bytes. With it the zero and the 0xff, which is not valid UTF-8,
    // take part, so treating the clipboard as text would show.
    const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
    EXPECT_EQ(m_guest
                  .request("POST", "/api/v1/clipboard", png,
                           {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.png"}})
                  .statusCode,
              200);
    const auto reply = m_guest.request("GET", "/api/v1/clipboard");
    EXPECT_EQ(reply.statusCode, 200);
    EXPECT_EQ(reply.body, png);
    EXPECT_EQ(reply.headers.at("X-Clipboard-Type"), "public.png");
}

TEST_F(GuestAgentTest, UploadLandsInDownloadsAndComesBackWithItsPermissions) {
    // Large enough that the body is unlikely to arrive in a single read, so the guest has to put
    // it together from pieces.
    const std::string content(200'000, 'x');
    const auto reply = m_guest.request("POST", "/api/v1/files/receive", content,
                                       {{"Content-Type", "application/octet-stream"},
                                        {"X-Filename", "Folder/inner.txt"},
                                        {"X-Permissions", "640"},
                                        {"X-Batch-ID", "B1"}});
    // Fatal, because the path read from this reply is what the rest of the test fetches and
    // compares.
    ASSERT_EQ(reply.statusCode, 200) << reply.body.value_or("");
    const std::string guestPath = decoded<kit::FileReceiveResponse>(reply).path;
    EXPECT_EQ(guestPath, "/Users/" + m_guest.home().filename().string() + "/Downloads/Folder/inner.txt");

    // A second batch with the same folder name does not mix with the first.
    const auto again =
        m_guest.request("POST", "/api/v1/files/receive", std::string("y"),
                        {{"X-Filename", "Folder/inner.txt"}, {"X-Batch-ID", "B2"}, {"X-Batch-Last", "true"}});
    // The folder's name is taken by batch B1, so B2 gets `Folder 2` and the file keeps its own
    // name inside it. The numbering applies to the top folder, not to the file.
    EXPECT_EQ(decoded<kit::FileReceiveResponse>(again).path,
              "/Users/" + m_guest.home().filename().string() + "/Downloads/Folder 2/inner.txt");

    // `guestPath` starts with a slash, so the target has two in a row, as in
    // `/api/v1/files//Users/...`. Fetching it after the second upload also shows that the first
    // file was not overwritten.
    const auto fetched = m_guest.request("GET", "/api/v1/files/" + guestPath);
    EXPECT_EQ(fetched.statusCode, 200);
    EXPECT_EQ(fetched.body, content);
    EXPECT_EQ(fetched.headers.at("X-Permissions"), "640");
}

TEST_F(GuestAgentTest, UploadCutShortLeavesNothing) {
    // Uses a bare connection so that the test can announce one length and send another: 1000 bytes
    // are promised, and the 7 of `partial` follow.
    const UniqueFd connection = m_guest.connect(GuestRuntime::apiPort);
    const std::string head =
        "POST /api/v1/files/receive HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "X-Filename: cut.bin\r\nContent-Length: 1000\r\n\r\npartial";
    DescriptorIO::writeAll(connection.get(), head);
    ::shutdown(connection.get(), SHUT_WR);
    // Shutting down just the sending side tells the guest that no more will come, while the reply
    // can still be read here. Closing the descriptor would lose the 400.
    const auto reply = kit::HTTPResponseParser::parse(readAll(connection.get()));
    EXPECT_EQ(reply.statusCode, 400);
    // Not even the folder it would have made for it.
    EXPECT_FALSE(fs::exists(m_guest.home() / "Downloads"));
}

// The helper passes a clipboard body on as it arrives and, when its client hangs up midway,
// closes the connection short of the length it announced: the clipboard stays as it was.
TEST_F(GuestAgentTest, ClipboardBodyCutShortLeavesTheClipboardAsItWas) {
    // Puts known bytes and a known type in place first, so that a clipboard which was cleared,
    // replaced in part or given the new type can be told from an untouched one.
    ASSERT_EQ(
        m_guest
            .request("POST", "/api/v1/clipboard", std::string("before"),
                     {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.data"}})
            .statusCode,
        200);
    // The two ways a sender can stop midway. After a half close the guest can still answer, and
    // the 400 is read; after a full close nobody is left to read a reply, so the clipboard alone
    // is checked.
    const struct {
        const char* name;
        bool closesWholly;
    } rows[] = {{"half-closed", false}, {"closed", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UniqueFd connection = m_guest.connect(GuestRuntime::apiPort);
        // 100,000 of the 300,000 announced bytes arrive: enough that the body has clearly begun
        // when it breaks off.
        DescriptorIO::writeAll(connection.get(),
                               "POST /api/v1/clipboard HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                               "X-Clipboard-Type: public.png\r\nContent-Length: 300000\r\n\r\n" +
                                   std::string(100000, 'z'));
        if (row.closesWholly) {
            connection.reset();
        } else {
            ::shutdown(connection.get(), SHUT_WR);
            EXPECT_EQ(kit::HTTPResponseParser::parse(readAll(connection.get())).statusCode, 400);
        }
        // Bytes and type are both compared, since the cut request named `public.png`: a type taken
        // over from its head would show here even if the bytes were kept.
        const auto reply = m_guest.request("GET", "/api/v1/clipboard");
        EXPECT_EQ(reply.body, "before");
        EXPECT_EQ(reply.headers.at("X-Clipboard-Type"), "public.data");
    }
}

// Bytes written on a connection that its reader has not taken yet.
int unread(int connection) {
    // A failed query gives -1, which is not 0, so a caller waiting for 0 runs into its deadline
    // instead of believing that everything was read.
    int queued = -1;
    return ::ioctl(connection, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Clipboards are taken one at a time: a second that arrives while one is on its way waits for it
// and then replaces it, whole, rather than both being held at once.
TEST_F(GuestAgentTest, ClipboardsSentAtOnceAreTakenOneAfterTheOther) {
    // 4 MiB for each clipboard. The halves sent below are 2,097,152 bytes each.
    constexpr std::size_t size = 4 << 20;
    const std::string first(size, 'a');
    const std::string second(size, 'b');
    UniqueFd connection = m_guest.connect(GuestRuntime::apiPort);
    ASSERT_EQ(
        DescriptorIO::writeAll(connection.get(),
                               "POST /api/v1/clipboard HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                               "X-Clipboard-Type: public.first\r\nContent-Length: " +
                                   std::to_string(size) + "\r\n\r\n"),
        0);
    // A part of the body the guest reads only once it takes this clipboard in, so that the first
    // is on its way for certain when the second comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Holds back the second half, so the guest cannot finish this clipboard however fast it reads.
    ASSERT_EQ(DescriptorIO::writeAll(connection.get(), std::string_view(first).substr(0, size / 2)), 0);
    // Nothing left in the send queue means that the first half has been taken in. The deadline
    // turns a guest that never reads into a failure instead of an endless loop.
    while (unread(connection.get()) != 0)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the guest never read the first clipboard";
    // Sent from a thread because this request gets its reply only after the first clipboard is
    // complete, and it is the main thread that still has to send the rest of that one. Done in
    // sequence on one thread, the two would wait for each other.
    std::thread secondSender([&] {
        const auto reply = m_guest.request(
            "POST", "/api/v1/clipboard", second,
            {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", "public.second"}});
        EXPECT_EQ(reply.statusCode, 200);
    });
    ASSERT_EQ(DescriptorIO::writeAll(connection.get(), std::string_view(first).substr(size / 2)), 0);
    ::shutdown(connection.get(), SHUT_WR);
    EXPECT_EQ(kit::HTTPResponseParser::parse(readAll(connection.get(), std::chrono::seconds(60))).statusCode,
              200);
    // The second sender's reply marks the end of its replacement, so the clipboard is read only
    // after the join.
    secondSender.join();
    const auto reply = m_guest.request("GET", "/api/v1/clipboard");
    // Compares inside `EXPECT_TRUE` so that a failure prints the short message and not two strings
    // of 4 MiB.
    EXPECT_TRUE(reply.body == second) << "the clipboard is not the second, whole";
    EXPECT_EQ(reply.headers.at("X-Clipboard-Type"), "public.second");
}

TEST_F(GuestAgentTest, MalformedRequestsGetAnErrorAndTheGuestGoesOn) {
    // In turn: no request line at all, a target without its leading slash, a length that is no
    // number, a chunked body, and bytes that are not text. Each is a complete head, ended by an
    // empty line, so the guest has something to judge and must answer 400.
    const char* requests[] = {"garbage\r\n\r\n", "GET nowhere HTTP/1.1\r\n\r\n",
                              "POST /api/v1/clipboard HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                              "POST /api/v1/exec HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                              "\xff\xfe\r\n\r\n"};
    for (const char* bytes : requests) {
        // Each request gets a new connection, so the answer to one cannot be mistaken for the
        // answer to the next.
        const UniqueFd connection = m_guest.connect(GuestRuntime::apiPort);
        DescriptorIO::writeAll(connection.get(), bytes);
        ::shutdown(connection.get(), SHUT_WR);
        EXPECT_EQ(kit::HTTPResponseParser::parseBinary(readAll(connection.get())).statusCode, 400) << bytes;
    }
    // A connection that hangs up before finishing its head gets nothing, and hurts nothing.
    {
        // The block's end closes the descriptor before the empty line that would finish the head
        // has been sent. The health request after it shows that the guest still serves others.
        const UniqueFd connection = m_guest.connect(GuestRuntime::apiPort);
        DescriptorIO::writeAll(connection.get(), "GET /api/v1/apps HTTP/1.1\r\n");
    }
    EXPECT_EQ(m_guest.request("GET", "/health").statusCode, 200);
}

TEST_F(GuestAgentTest, InputChangesWhatTheTreeAndTheScreenShow) {
    // Taken before anything is opened, to be compared with the screen after typing. The full scale
    // keeps small text from vanishing in a reduced picture.
    const auto before = m_guest.request("GET", "/vm/screenshot?format=png&scale=1.0").body;
    ASSERT_EQ(m_guest.json("POST", "/api/v1/apps/launch",
                           nlohmann::json{{"bundleId", "com.apple.TextEdit"}})["status"],
              200);
    ASSERT_EQ(m_guest.json("POST", "/api/v1/input", nlohmann::json{{"text", "Hello guest"}})["status"], 200);
    // TextEdit was launched first because typed text goes to whatever has the focus; right after
    // boot that is Finder's list, as the `Focused` row shows. The focused element must now be the
    // text area and hold exactly what was typed.
    const auto tree = m_guest.json("GET", "/api/v1/accessibility/focused")["body"];
    EXPECT_EQ(tree.at("role"), "AXTextArea");
    EXPECT_EQ(tree.at("value"), "Hello guest");
    EXPECT_NE(m_guest.request("GET", "/vm/screenshot?format=png&scale=1.0").body, before);

    // Select all and copy through the keyboard reaches the clipboard.
    ASSERT_EQ(m_guest.json("POST", "/api/v1/input",
                           nlohmann::json{{"keys", {"a", "c"}}, {"modifiers", {"cmd"}}})["status"],
              200);
    // With the command key held, `a` selects the whole text and `c` copies it. The keys must act
    // in that order, or the copy would find nothing selected.
    EXPECT_EQ(m_guest.request("GET", "/api/v1/clipboard").body, "Hello guest");

    // Saving through the menu writes a real file in the guest's Documents.
    ASSERT_EQ(m_guest.json("POST", "/api/v1/accessibility/menu",
                           nlohmann::json{{"path", {"File", "Save"}}})["status"],
              200);
    // Opened directly on the host, which shows that the save reached the disk and not just the
    // guest's state.
    std::ifstream saved(m_guest.home() / "Documents" / "Untitled.txt");
    std::string text;
    std::getline(saved, text);
    EXPECT_EQ(text, "Hello guest");
}

TEST_F(GuestAgentTest, PointerClicksWhatTheTreeDescribes) {
    // Made on the host while the guest is already running, so the tree has to reflect the folder
    // as it is now and not as it was at boot.
    fs::create_directories(m_guest.home() / "Projects");
    const auto tree = m_guest.json("GET", "/api/v1/accessibility?depth=-1")["body"];
    // The Finder window lists the home folder; double-clicking the row opens it.
    std::optional<kit::AXFrame> row;
    // A `std::function` rather than `auto`, because the lambda calls itself through the captured
    // name. It walks the whole tree and remembers the frame of the row titled `Projects`; the
    // optional stays empty if there is none.
    std::function<void(const kit::AXNode&)> visit = [&](const kit::AXNode& node) {
        if (node.role == "AXRow" && node.title == "Projects")
            row = node.frame;
        // A node without children counts as having an empty list. `value_or` returns a copy, which
        // the loop keeps alive until it ends.
        for (const auto& child : node.children.value_or(std::vector<kit::AXNode>{}))
            visit(child);
    };
    // The decoded response is a temporary that lives until this statement ends, long enough for
    // the walk. `row` keeps a copy of the frame, not a reference into the tree.
    visit(*kit::AXTreeResponse::decode(tree).tree);
    ASSERT_TRUE(row);
    // Aims at the middle of the row: one at x 200 and 300 wide is clicked at x 350. This works
    // because frames in the tree and pointer positions use the same screen coordinates.
    const auto reply = m_guest.json(
        "POST", "/api/v1/pointer",
        nlohmann::json{
            {"action", "doubleClick"}, {"x", row->x + row->width / 2}, {"y", row->y + row->height / 2}});
    ASSERT_EQ(reply["status"], 200);
    EXPECT_EQ(
        kit::AXTreeResponse::decode(m_guest.json("GET", "/api/v1/accessibility?depth=0")["body"]).window,
        "Projects");
}

// One path that tries to leave the guest, with the status it must get. The target is a plain
// function pointer, which the lambdas in the table convert to because they capture nothing.
struct EscapeRow {
    const char* name;
    const char* method;
    std::string (*target)();
    std::optional<nlohmann::json> body;
    int status;
};

void PrintTo(const EscapeRow& row, std::ostream* out) {
    *out << row.name;
}

// The statuses tell two cases apart. A path that leads out through a link is refused with 403.
// Dots that climb too far stop at the guest's root instead: `/../../../../..` lists `/` with 200,
// and the encoded form decodes to `/secret.txt` inside the guest, which does not exist, hence 404.
const EscapeRow escapeRows[] = {
    {"ListThroughLink", "GET", [] { return std::string("/api/v1/fs?path=~/out"); }, {}, 403},
    {"ListThroughRelativeLink", "GET", [] { return std::string("/api/v1/fs?path=~/up"); }, {}, 403},
    {"FetchThroughLink", "GET", [] { return std::string("/api/v1/files/~/out/secret.txt"); }, {}, 403},
    {"FetchThroughDanglingLink", "GET", [] { return std::string("/api/v1/files/~/dangling"); }, {}, 403},
    {"MkdirThroughLink", "POST", [] { return std::string("/api/v1/fs/mkdir"); },
     nlohmann::json{{"path", "~/out/made"}}, 403},
    {"MoveOutThroughLink", "POST", [] { return std::string("/api/v1/fs/move"); },
     nlohmann::json{{"from", "~/inside.txt"}, {"to", "~/out/moved.txt"}}, 403},
    {"DeleteThroughLink", "POST", [] { return std::string("/api/v1/fs/delete"); },
     nlohmann::json{{"path", "~/out/secret.txt"}}, 403},
    {"DotsStayInside", "GET", [] { return std::string("/api/v1/fs?path=/../../../../.."); }, {}, 200},
    {"EncodedDotsStayInside",
     "GET",
     [] { return std::string("/api/v1/files/%2E%2E/%2E%2E/%2E%2E/secret.txt"); },
     {},
     404},
    {"OpenThroughLink", "POST", [] { return std::string("/api/v1/open"); }, nlohmann::json{{"path", "~/out"}},
     403},
};

class GuestEscapeTest : public ::testing::TestWithParam<EscapeRow> {};

// Builds the same links and files for every row, sends that row's request, and then looks at the
// host's disk. A refusal is not enough: the checks on `outside` also catch a request that answers
// 403 after it has already acted.
TEST_P(GuestEscapeTest, PathStaysInsideTheGuest) {
    GuestProcess guest;
    ASSERT_TRUE(guest.start());
    // A folder on the host beside the guest's own files, which the links below point into.
    const fs::path outside = guest.scratch() / "outside";
    fs::create_directories(outside);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the guest is asked for anything.
    std::ofstream(outside / "secret.txt") << "secret";
    std::ofstream(guest.home() / "inside.txt") << "inside";
    fs::create_directory_symlink(outside, guest.home() / "out");
    // A relative target is counted from the folder that holds the link, so this one climbs four
    // levels above the guest's home without naming any host path.
    fs::create_directory_symlink("../../../..", guest.home() / "up");
    // The target does not exist. The row still expects 403, so the refusal has to rest on where
    // the link points and not on whether anything is there.
    fs::create_symlink(outside / "new.txt", guest.home() / "dangling");

    const auto& row = GetParam();
    const auto reply = guest.json(row.method, row.target(), row.body);
    EXPECT_EQ(reply["status"], row.status) << reply.dump();
    if (row.status != 200) {
        EXPECT_TRUE(reply["body"].at("error").is_string());
    }
    if (row.status == 200) {
        // The reply names the path after the dots have been resolved, so `/` shows that they
        // stopped at the guest's root.
        EXPECT_EQ(reply["body"].at("path"), "/");
    }
    // These hold for each row, not just for the one that could break them: nothing was made or
    // moved outside, the secret was not deleted, and the file to be moved is still at home.
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "moved.txt"));
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
    EXPECT_TRUE(fs::exists(guest.home() / "inside.txt"));

    // An upload's name cannot climb out of Downloads either.
    const auto upload = guest.request("POST", "/api/v1/files/receive", std::string("x"),
                                      {{"X-Filename", "../../escape.txt"}});
    // The name is refused as a whole rather than shortened to its last part, so the sender learns
    // that the file was not stored.
    EXPECT_EQ(upload.statusCode, 400);
    EXPECT_FALSE(fs::exists(guest.home() / "escape.txt"));
    guest.kill();
}

INSTANTIATE_TEST_SUITE_P(Escapes, GuestEscapeTest, ::testing::ValuesIn(escapeRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A move from the guest's disk to a shared folder on another volume copies the tree: a link in it
// arrives as a link, not as the outside files it names, and a copy that runs out of room leaves
// the original where it was and nothing half-made in the share.
TEST(GuestMoveAcrossVolumes, CopiesLinksAsLinksAndLeavesNothingHalfMade) {
    // A 1 MiB file system of its own. A rename cannot cross from one volume to another, which
    // forces the guest to copy and then remove the original; the small size makes the copy of
    // `big.bin` run out of room.
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(1 << 20));
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    const fs::path drop = volume.root() / "Drop";
    fs::create_directory(drop);
    // Declared after the volume and therefore destroyed before it, so that the guest is gone
    // before the file system it shares.
    GuestProcess guest;
    ASSERT_TRUE(guest.start({"--share", "drop=" + drop.string()}));
    const fs::path outside = guest.scratch() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_directories(guest.home() / "project");
    std::ofstream(guest.home() / "project/notes.txt") << "notes";
    fs::create_directory_symlink(outside, guest.home() / "project/out");
    // 2 MiB, twice what the volume can hold.
    std::ofstream(guest.home() / "big.bin") << std::string(2 << 20, 'b');

    const auto move = [&](const std::string& name) {
        return guest.json(
            "POST", "/api/v1/fs/move",
            nlohmann::json{{"from", "~/" + name}, {"to", "/Volumes/My Shared Files/Drop/" + name}});
    };
    // The failing move comes first on purpose: had it left part of the file behind, the nearly
    // full volume could make the move of `project` fail as well.
    const auto full = move("big.bin");
    // Any status but 200 will do; what counts is the error text and the state of both disks
    // afterwards.
    EXPECT_NE(full["status"], 200);
    EXPECT_TRUE(full["body"].at("error").is_string());
    EXPECT_EQ(fs::file_size(guest.home() / "big.bin"), std::uintmax_t(2) << 20);
    // `symlink_status` does not follow links, so even a dangling link left under this name would
    // count as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drop / "big.bin")));

    ASSERT_EQ(move("project")["status"], 200);
    // Once the copy is complete the source must be gone, which is what makes this a move.
    EXPECT_FALSE(fs::exists(fs::symlink_status(guest.home() / "project")));
    EXPECT_TRUE(fs::is_regular_file(drop / "project/notes.txt"));
    // Fatal, because `read_symlink` throws on anything that is not a link. A copy that followed
    // the link would have put a real folder here, with `secret.txt` in it.
    ASSERT_TRUE(fs::is_symlink(drop / "project/out"));
    EXPECT_EQ(fs::read_symlink(drop / "project/out"), outside);
}

}  // namespace
}  // namespace pelko::guest::testing
