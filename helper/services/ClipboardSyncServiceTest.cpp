// The clipboard service against the simulated guest of a running machine: what each mode moves on
// each focus change, the order of host types, the types the host takes from the guest, echo
// suppression, and the published error and connection state.
#include "helper/guest/PelkoClient.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "helper/services/ClipboardSyncService.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <map>
#include <memory>

namespace pelko::helper {
namespace {

using kit::ClipboardSyncMode;
using pelko::testing::runMainLoopUntil;
using platform::Pasteboard;

const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string tiff("II*\0\x08\0\0\0", 8);

class ClipboardSyncServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { machine = std::make_unique<testing::TestMachine>(); }
    static void TearDownTestSuite() { machine.reset(); }

    void SetUp() override {
        client = std::make_shared<PelkoClient>(machine->virtualMachine(), machine->queue());
        setGuest(ClipboardSyncService::plainTextType, "guest start");
        // What the host holds before the service exists counts as dealt with.
        copyOnHost({{"text/plain", "host before"}});
        service = std::make_unique<ClipboardSyncService>("/tmp/Clipboard.PelkoVM");
        service->configure(client);
        QObject::connect(service.get(), &ClipboardSyncService::isConnectedChanged, [this] { ++exchanges; });
    }

    // Another program copies on the host.
    static void copyOnHost(const std::map<QString, std::string>& formats) {
        auto* content = new QMimeData;
        for (const auto& [format, bytes] : formats)
            content->setData(format, QByteArray::fromStdString(bytes));
        QGuiApplication::clipboard()->setMimeData(content);
    }
    static void setGuest(std::string_view type, const std::string& bytes) {
        machine->control({{"op", "setClipboard"},
                          {"type", type},
                          {"base64", QByteArray::fromStdString(bytes).toBase64().toStdString()}});
    }
    kit::ClipboardGetResponse guest() const {
        std::optional<platform::Result<kit::ClipboardGetResponse>> reply;
        client->getClipboard([&](platform::Result<kit::ClipboardGetResponse> result) { reply = result; });
        EXPECT_TRUE(runMainLoopUntil([&] { return reply.has_value(); }));
        return reply->value();
    }
    static Pasteboard& host() { return Pasteboard::general(); }
    void waitForExchanges(int count) {
        EXPECT_TRUE(runMainLoopUntil([&] { return exchanges >= count; }));
        EXPECT_EQ(exchanges, count);
    }

    static std::unique_ptr<testing::TestMachine> machine;
    std::shared_ptr<PelkoClient> client;
    std::unique_ptr<ClipboardSyncService> service;
    int exchanges = 0;
};

std::unique_ptr<testing::TestMachine> ClipboardSyncServiceTest::machine;

enum class Focus { becomeKey, resignKey };
// Where the host clipboard ends: as the user left it, with the guest's content, or either (a send
// and a pull of one focus change are not ordered, so the pull may read back what was just sent).
enum class HostEnds { unchanged, guest, unchangedOrGuest };

struct ModeRow {
    const char* name;
    ClipboardSyncMode::Case mode;
    Focus focus;
    int exchanges;
    bool guestGetsHost;
    HostEnds host;
};

class ClipboardSyncModeTest : public ClipboardSyncServiceTest,
                              public ::testing::WithParamInterface<ModeRow> {};

TEST_P(ClipboardSyncModeTest, FocusChangeMovesOnlyWhatTheModeAllows) {
    const auto& row = GetParam();
    service->setSyncMode(row.mode);
    copyOnHost({{"text/plain", "host copy"}});
    if (row.focus == Focus::becomeKey)
        service->windowDidBecomeKey();
    else
        service->windowDidResignKey();
    waitForExchanges(row.exchanges);

    EXPECT_EQ(guest().data, row.guestGetsHost ? "host copy" : "guest start");
    const auto text = host().string();
    switch (row.host) {
        case HostEnds::unchanged:
            EXPECT_EQ(text, "host copy");
            break;
        case HostEnds::guest:
            EXPECT_EQ(text, "guest start");
            break;
        case HostEnds::unchangedOrGuest:
            EXPECT_TRUE(text == "host copy" || text == "guest start") << text.value_or("(none)");
            break;
    }
    EXPECT_EQ(service->lastError(), std::nullopt);
    EXPECT_EQ(service->isConnected(), row.exchanges > 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardSyncModeTest,
                         ::testing::Values(ModeRow{"BidirectionalFocus", ClipboardSyncMode::bidirectional,
                                                   Focus::becomeKey, 2, true, HostEnds::unchangedOrGuest},
                                           ModeRow{"BidirectionalBlur", ClipboardSyncMode::bidirectional,
                                                   Focus::resignKey, 1, false, HostEnds::guest},
                                           ModeRow{"HostToGuestFocus", ClipboardSyncMode::hostToGuest,
                                                   Focus::becomeKey, 1, true, HostEnds::unchanged},
                                           ModeRow{"HostToGuestBlur", ClipboardSyncMode::hostToGuest,
                                                   Focus::resignKey, 0, false, HostEnds::unchanged},
                                           ModeRow{"GuestToHostFocus", ClipboardSyncMode::guestToHost,
                                                   Focus::becomeKey, 1, false, HostEnds::guest},
                                           ModeRow{"GuestToHostBlur", ClipboardSyncMode::guestToHost,
                                                   Focus::resignKey, 1, false, HostEnds::guest},
                                           ModeRow{"DisabledFocus", ClipboardSyncMode::disabled,
                                                   Focus::becomeKey, 0, false, HostEnds::unchanged},
                                           ModeRow{"DisabledBlur", ClipboardSyncMode::disabled,
                                                   Focus::resignKey, 0, false, HostEnds::unchanged}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostItemRow {
    const char* name;
    std::map<QString, std::string> hostFormats;
    std::string sentType;
    std::string sentBytes;
};

class ClipboardHostItemTest : public ClipboardSyncServiceTest,
                              public ::testing::WithParamInterface<HostItemRow> {};

// Images before text, PNG before TIFF; the type the guest gets is the identifier of the one taken.
TEST_P(ClipboardHostItemTest, BestHostItemIsSentWithItsType) {
    service->setSyncMode(ClipboardSyncMode::hostToGuest);
    copyOnHost(GetParam().hostFormats);
    service->windowDidBecomeKey();
    waitForExchanges(1);
    EXPECT_EQ(guest(), (kit::ClipboardGetResponse{GetParam().sentBytes, GetParam().sentType}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClipboardHostItemTest,
    ::testing::Values(
        HostItemRow{"PngBeforeText", {{"image/png", png}, {"text/plain", "caption"}}, "public.png", png},
        HostItemRow{"PngBeforeTiff", {{"image/tiff", tiff}, {"image/png", png}}, "public.png", png},
        HostItemRow{"TiffBeforeText", {{"image/tiff", tiff}, {"text/plain", "caption"}}, "public.tiff", tiff},
        HostItemRow{"TextAlone", {{"text/plain", "Grüße"}}, "public.utf8-plain-text", "Grüße"}),
    [](const auto& info) { return std::string(info.param.name); });

struct GuestItemRow {
    const char* name;
    std::string guestType;
    std::string guestBytes;
    // The host's bytes by type afterwards; the host's text when the content is text.
    std::optional<Pasteboard::Type> hostType;
    std::optional<std::string> hostText;
};

class ClipboardGuestItemTest : public ClipboardSyncServiceTest,
                               public ::testing::WithParamInterface<GuestItemRow> {};

// Images and text reach the host under their own type; any other type is dropped, and an empty
// exchange is no failure.
TEST_P(ClipboardGuestItemTest, GuestContentReachesTheHostOnlyAsImageOrText) {
    const auto& row = GetParam();
    setGuest(row.guestType, row.guestBytes);
    const auto before = host().changeCount();
    service->copyToHost();
    waitForExchanges(1);
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(service->lastError(), std::nullopt);

    if (!row.hostType) {
        EXPECT_EQ(host().changeCount(), before);
        EXPECT_EQ(host().string(), "host before");
        EXPECT_EQ(service->lastHostChangeCount(), before);
        return;
    }
    EXPECT_EQ(host().data(*row.hostType), row.guestBytes);
    EXPECT_EQ(host().string(), row.hostText);
    for (const auto other : {Pasteboard::Type::png, Pasteboard::Type::tiff}) {
        if (other != *row.hostType) {
            EXPECT_EQ(host().data(other), std::nullopt);
        }
    }
    EXPECT_EQ(service->lastHostChangeCount(), host().changeCount());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClipboardGuestItemTest,
    ::testing::Values(
        GuestItemRow{"Png", "public.png", png, Pasteboard::Type::png, std::nullopt},
        GuestItemRow{"Tiff", "public.tiff", tiff, Pasteboard::Type::tiff, std::nullopt},
        GuestItemRow{"Text", "public.utf8-plain-text", "Grüße", Pasteboard::Type::plainText, "Grüße"},
        // Written as raw bytes of the text type, not repaired.
        GuestItemRow{"TextNotUTF8", "public.utf8-plain-text", "ab\xff\xfe", Pasteboard::Type::plainText,
                     QString::fromUtf8("ab\xff\xfe").toStdString()},
        GuestItemRow{"RichTextDropped", "public.rtf", "{\\rtf1 hi}", std::nullopt, std::nullopt},
        GuestItemRow{"FileURLDropped", "public.file-url", "file:///etc/passwd", std::nullopt, std::nullopt},
        GuestItemRow{"ImageOfAnotherKindDropped", "public.jpeg", "\xff\xd8\xff", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardSyncServiceTest, HostContentFromBeforeTheServiceIsNotOfferedButTheNextCopyIs) {
    service->setSyncMode(ClipboardSyncMode::hostToGuest);
    service->windowDidBecomeKey();
    waitForExchanges(0);
    EXPECT_EQ(guest().data, "guest start");

    copyOnHost({{"text/plain", "copied later"}});
    service->windowDidBecomeKey();
    waitForExchanges(1);
    EXPECT_EQ(guest().data, "copied later");
    EXPECT_EQ(service->lastHostChangeCount(), host().changeCount());
}

TEST_F(ClipboardSyncServiceTest, ContentPulledFromTheGuestIsNeverSentBack) {
    service->setSyncMode(ClipboardSyncMode::guestToHost);
    setGuest(ClipboardSyncService::plainTextType, "from guest");
    service->windowDidResignKey();
    waitForExchanges(1);
    ASSERT_EQ(host().string(), "from guest");

    // The guest moves on; focus changes in a sending mode offer nothing back.
    setGuest(ClipboardSyncService::plainTextType, "newer in guest");
    service->setSyncMode(ClipboardSyncMode::hostToGuest);
    service->windowDidResignKey();
    service->windowDidBecomeKey();
    waitForExchanges(1);
    EXPECT_EQ(guest().data, "newer in guest");

    // Nor when the user copies exactly those bytes again on the host: a new change, the same digest.
    copyOnHost({{"text/plain", "from guest"}});
    EXPECT_NE(host().changeCount(), service->lastHostChangeCount());
    service->windowDidBecomeKey();
    waitForExchanges(1);
    EXPECT_EQ(guest().data, "newer in guest");
}

TEST_F(ClipboardSyncServiceTest, UnchangedGuestContentLeavesTheHostsNewCopyAlone) {
    service->setSyncMode(ClipboardSyncMode::guestToHost);
    service->windowDidResignKey();
    waitForExchanges(1);
    ASSERT_EQ(host().string(), "guest start");

    copyOnHost({{"text/plain", "the user's new copy"}});
    service->windowDidBecomeKey();
    waitForExchanges(2);
    EXPECT_EQ(host().string(), "the user's new copy");
}

TEST_F(ClipboardSyncServiceTest, CommandsIgnoreModeChangeCountAndEcho) {
    // Disabled, nothing new on the host: the command sends all the same.
    service->copyToGuest();
    waitForExchanges(1);
    EXPECT_EQ(guest().data, "host before");

    setGuest(ClipboardSyncService::plainTextType, "pull me");
    service->copyToHost();
    waitForExchanges(2);
    EXPECT_EQ(host().string(), "pull me");

    // What came from the guest goes back by command.
    setGuest(ClipboardSyncService::plainTextType, "something else");
    service->copyToGuest();
    waitForExchanges(3);
    EXPECT_EQ(guest().data, "pull me");
}

struct FailureRow {
    const char* name;
    void (ClipboardSyncService::*operation)();
    const char* prefix;
    // Whether the next focus sends the host content that was current at the failure.
    bool sentOnNextFocus;
};

class ClipboardFailureTest : public ClipboardSyncServiceTest,
                             public ::testing::WithParamInterface<FailureRow> {};

// A failed exchange publishes its sentence and the lost connection; the next success clears both.
TEST_P(ClipboardFailureTest, FailureSetsTheErrorUntilTheNextSuccess) {
    std::vector<std::optional<std::string>> published;
    QObject::connect(
        service.get(), &ClipboardSyncService::lastErrorChanged, service.get(),
        [&](const std::optional<std::string>& error) { published.push_back(error); }, Qt::QueuedConnection);
    machine->control({{"op", "agent"}, {"enabled", false}});
    copyOnHost({{"text/plain", "not delivered"}});
    (service.get()->*GetParam().operation)();
    waitForExchanges(1);
    machine->control({{"op", "agent"}, {"enabled", true}});

    ASSERT_TRUE(service->lastError().has_value());
    EXPECT_TRUE(service->lastError()->starts_with(GetParam().prefix)) << *service->lastError();
    EXPECT_GT(service->lastError()->size(), std::string(GetParam().prefix).size());
    EXPECT_FALSE(service->isConnected());
    EXPECT_EQ(guest().data, "guest start");

    // A failed send is not retried by itself: the change count was taken before it.
    service->setSyncMode(ClipboardSyncMode::bidirectional);
    service->windowDidBecomeKey();
    waitForExchanges(GetParam().sentOnNextFocus ? 3 : 2);
    EXPECT_EQ(service->lastError(), std::nullopt);
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(guest().data, GetParam().sentOnNextFocus ? "not delivered" : "guest start");
    EXPECT_TRUE(runMainLoopUntil([&] { return published.size() == std::size_t(exchanges); }));
    ASSERT_FALSE(published.empty());
    EXPECT_TRUE(published.front().has_value());
    EXPECT_EQ(published.back(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClipboardFailureTest,
                         ::testing::Values(FailureRow{"Send", &ClipboardSyncService::copyToGuest,
                                                      "Failed to send to guest: ", false},
                                           FailureRow{"Pull", &ClipboardSyncService::copyToHost,
                                                      "Failed to get from guest: ", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipboardSyncServiceTest, StopDisconnectsAndDropsTheClientButKeepsTheRest) {
    service->setSyncMode(ClipboardSyncMode::bidirectional);
    service->copyToHost();
    waitForExchanges(1);
    ASSERT_TRUE(service->isConnected());
    const auto dealtWith = service->lastHostChangeCount();

    service->stop();
    EXPECT_FALSE(service->isConnected());
    EXPECT_EQ(service->syncMode(), ClipboardSyncMode::bidirectional);
    copyOnHost({{"text/plain", "after stop"}});
    service->windowDidBecomeKey();
    service->copyToGuest();
    service->copyToHost();
    waitForExchanges(2);
    EXPECT_EQ(service->lastHostChangeCount(), dealtWith);
    EXPECT_EQ(guest().data, "guest start");
}

// Subscribers get the values on a later turn of the main loop (queued), as the helper subscribes.
TEST_F(ClipboardSyncServiceTest, ModeIsPublishedAndChangesNothingByItself) {
    std::vector<ClipboardSyncMode> published;
    QObject::connect(
        service.get(), &ClipboardSyncService::syncModeChanged, service.get(),
        [&](ClipboardSyncMode mode) { published.push_back(mode); }, Qt::QueuedConnection);
    EXPECT_EQ(service->syncMode(), ClipboardSyncMode::disabled);
    copyOnHost({{"text/plain", "pending"}});
    service->setSyncMode(ClipboardSyncMode::bidirectional);
    service->setSyncMode(ClipboardSyncMode::guestToHost);
    EXPECT_EQ(service->syncMode(), ClipboardSyncMode::guestToHost);
    EXPECT_TRUE(runMainLoopUntil([&] { return published.size() == 2; }));
    EXPECT_EQ(published, (std::vector<ClipboardSyncMode>{ClipboardSyncMode::bidirectional,
                                                         ClipboardSyncMode::guestToHost}));
    EXPECT_EQ(guest().data, "guest start");
    EXPECT_EQ(exchanges, 0);
    EXPECT_EQ(service->bundlePath(), "/tmp/Clipboard.PelkoVM");
}

struct ResumeRow {
    const char* name;
    // Whether the guest's content came to the host before the suspend.
    bool pulledBeforeSuspend;
    bool hostCopiedWhileSuspended;
    bool guestCopiesAfterResume;
    std::string hostAfterBlur;
    // Whether the host content counts as not dealt with: the helper asks about it and it is sent.
    bool hostIsNew;
};

void PrintTo(const ResumeRow& row, std::ostream* out) {
    *out << row.name;
}

class ClipboardResumeTest : public ClipboardSyncServiceTest, public ::testing::WithParamInterface<ResumeRow> {};

// A service built after a suspend takes up where the last one left off: the newest clipboard wins,
// as the same changes would without the suspend in between.
TEST_P(ClipboardResumeTest, TheNewestClipboardWinsAcrossASuspend) {
    const auto& row = GetParam();
    service->setSyncMode(ClipboardSyncMode::bidirectional);
    if (row.pulledBeforeSuspend) {
        service->windowDidResignKey();
        waitForExchanges(1);
        ASSERT_EQ(host().string(), "guest start");
    }
    const ClipboardResumeRecord record = service->resumeRecord();
    service.reset();
    if (row.hostCopiedWhileSuspended)
        copyOnHost({{"text/plain", "host while suspended"}});

    service = std::make_unique<ClipboardSyncService>("/tmp/Clipboard.PelkoVM");
    service->configure(client);
    service->setSyncMode(ClipboardSyncMode::bidirectional);
    int resumedExchanges = 0;
    QObject::connect(service.get(), &ClipboardSyncService::isConnectedChanged, [&] { ++resumedExchanges; });
    service->resumeFrom(record);
    // A host copy made meanwhile is newer than anything the guest holds: the service learns what
    // that is at once.
    const int learned = row.hostCopiedWhileSuspended ? 1 : 0;
    ASSERT_TRUE(runMainLoopUntil([&] { return resumedExchanges == learned; }));
    EXPECT_EQ(service->lastHostChangeCount() != host().changeCount(), row.hostIsNew);
    if (row.guestCopiesAfterResume)
        setGuest(ClipboardSyncService::plainTextType, "guest after the resume");
    service->windowDidResignKey();
    ASSERT_TRUE(runMainLoopUntil([&] { return resumedExchanges == learned + 1; }));
    EXPECT_EQ(host().string(), row.hostAfterBlur);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClipboardResumeTest,
    ::testing::Values(ResumeRow{"HostCopiedAfterThePull", true, true, false, "host while suspended", true},
                      ResumeRow{"HostCopiedBeforeAnyPull", false, true, false, "host while suspended", true},
                      ResumeRow{"NothingCopiedAfterThePull", true, false, false, "guest start", false},
                      ResumeRow{"NothingCopiedBeforeAnyPull", false, false, false, "guest start", false},
                      ResumeRow{"GuestCopiesAfterTheResume", true, true, true, "guest after the resume", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A guest whose clipboard was never set answers with no content: no failure, and the host keeps
// what it holds.
TEST(ClipboardSyncServiceEmptyGuestTest, EmptyGuestClipboardIsNoFailure) {
    testing::TestMachine freshMachine;
    QGuiApplication::clipboard()->setText("host keeps this");
    ClipboardSyncService service("/tmp/Empty.PelkoVM");
    service.configure(std::make_shared<PelkoClient>(freshMachine.virtualMachine(), freshMachine.queue()));
    service.setSyncMode(ClipboardSyncMode::guestToHost);
    int exchanges = 0;
    QObject::connect(&service, &ClipboardSyncService::isConnectedChanged, [&] { ++exchanges; });
    const auto before = Pasteboard::general().changeCount();
    service.windowDidResignKey();
    ASSERT_TRUE(runMainLoopUntil([&] { return exchanges == 1; }));
    EXPECT_TRUE(service.isConnected());
    EXPECT_EQ(service.lastError(), std::nullopt);
    EXPECT_EQ(Pasteboard::general().changeCount(), before);
    EXPECT_EQ(Pasteboard::general().string(), "host keeps this");
}

}  // namespace
}  // namespace pelko::helper
