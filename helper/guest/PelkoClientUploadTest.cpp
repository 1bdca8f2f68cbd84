// The streamed upload: its head, its body of exactly the announced length, its progress, and the
// ways it fails, against a scripted agent that records what arrived.
#include "helper/guest/GuestDeviceTestSupport.h"
#include "helper/guest/PelkoClient.h"
#include "helper/guest/PelkoClientTestSupport.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace pelko::helper {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using pelko::testing::fileContents;

const std::string stored = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{\"path\":\"/Users/u/Downloads/f\"}";

// Ties one client to one scripted agent and one temporary folder, so a test starts with an empty
// log and no progress. Members are built in declaration order, which matters here: the device
// needs the log, and the client needs the device.
struct Upload {
    explicit Upload(std::string reply = stored)
        : log(std::make_shared<ExchangeLog>()),
          device(std::make_shared<SocketPairDevice>(answering(log, std::move(reply)))),
          client([d = device] { return PelkoClient::SocketDevices{d}; },
                 platform::DispatchQueue::makeSerial("pelkovm.helper.test")) {}

    // Writes size bytes of the repeating alphabet, so a lost or shifted slice shows up in the
    // content: index 27 holds 'b', as 27 % 26 = 1. Size 0 leaves an empty file. The stream closes
    // on return, so the file is complete before the upload opens it.
    fs::path file(const std::string& name, std::size_t size) {
        const fs::path path = fs::path(folder.path().toStdString()) / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>('a' + i % 26));
        return path;
    }

    // Runs the upload, gathering the progress it reported.
    Outcome send(const fs::path& path, std::optional<std::string> relativePath = std::nullopt,
                 std::optional<std::string> batchID = std::nullopt, bool last = false,
                 std::optional<std::int64_t> permissions = std::nullopt,
                 std::function<void(double)> alsoOnProgress = {}) {
        return run(client, call<std::string>([=, this](auto& c, auto done) {
                       c.sendFile(
                           path, relativePath, batchID, last, permissions,
                           [this, alsoOnProgress](double fraction) {
                               {
                                   // Callbacks may come from another thread, so appends hold the
                                   // mutex; the tests read progress without it, once send has
                                   // returned.
                                   std::lock_guard lock(mutex);
                                   progress.push_back(fraction);
                               }
                               // Runs outside the lock but before this callback returns, so a test
                               // can alter the file at a chosen fraction, between two slices.
                               if (alsoOnProgress)
                                   alsoOnProgress(fraction);
                           },
                           done);
                   }));
    }

    // Declared first and so destroyed last: the files stay in place until the client is gone.
    QTemporaryDir folder;
    std::shared_ptr<ExchangeLog> log;
    std::shared_ptr<SocketPairDevice> device;
    PelkoClient client;
    std::mutex mutex;
    std::vector<double> progress;
};

TEST(PelkoClientUploadTest, StreamsTheFileInSlicesWithItsProgress) {
    Upload upload;
    const auto path = upload.file("big.bin", 200000);
    EXPECT_EQ(upload.send(path), "ok: /Users/u/Downloads/f");
    const auto request = parseRequest(upload.log->last().request);
    EXPECT_EQ(request.requestLine, "POST /api/v1/files/receive HTTP/1.1");
    // Comparing the whole map also proves that no batch or permission header appears when none was
    // given, and that the name falls back to the file's own.
    EXPECT_EQ(request.headers,
              (std::map<std::string, std::string>{{"Host", "localhost"},
                                                  {"Connection", "close"},
                                                  {"Content-Type", "application/octet-stream"},
                                                  {"X-Filename", "big.bin"},
                                                  {"Content-Length", "200000"}}));
    EXPECT_EQ(request.body, fileContents(path));
    // Content-Length closes the head.
    EXPECT_NE(upload.log->last().request.find("Content-Length: 200000\r\n\r\n"), std::string::npos);
    // Sending covers the range up to 0.95 in slices of 65,536 bytes: 65536 / 200000 * 0.95 =
    // 0.311296, and so on. The fourth slice holds the remaining 3,392 bytes and reaches 0.95; 1.0
    // follows the guest's reply.
    const std::vector<double> expected = {0.0, 0.311296, 0.622592, 0.933888, 0.95, 1.0};
    // Stops the test on a wrong count, since the loop would otherwise index past the end of
    // progress.
    ASSERT_EQ(upload.progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_DOUBLE_EQ(upload.progress[i], expected[i]);
}

TEST(PelkoClientUploadTest, AnEmptyFileSendsOnlyItsHead) {
    Upload upload;
    EXPECT_EQ(upload.send(upload.file("empty", 0)), "ok: /Users/u/Downloads/f");
    const auto request = parseRequest(upload.log->last().request);
    EXPECT_EQ(request.headers.at("Content-Length"), "0");
    EXPECT_EQ(request.body, "");
    // With no slice to send there is no 0.95 step: progress goes straight from the start to the
    // confirmed end.
    EXPECT_EQ(upload.progress, (std::vector<double>{0.0, 1.0}));
}

struct HeaderRow {
    std::string name;
    std::optional<std::string> relativePath;
    std::optional<std::string> batchID;
    // Only true produces a header; the NotLastInBatch row expects X-Batch-Last to be absent, not
    // "false".
    bool last;
    // The mode as a plain integer, sent in octal: 493 = 7*64 + 5*8 + 5 becomes "755", and 420
    // becomes "644".
    std::optional<std::int64_t> permissions;
    std::map<std::string, std::string> expected;
};

TEST(PelkoClientUploadTest, TheHeadNamesOnlyWhatIsGiven) {
    // In the last row the lone byte 0xE9 starts a UTF-8 sequence that never completes, so
    // X-Filename-Bytes takes the place of X-Filename; the two are not sent together.
    const std::vector<HeaderRow> rows = {
        {"Nothing", std::nullopt, std::nullopt, false, std::nullopt, {{"X-Filename", "f.txt"}}},
        {"Everything",
         "dir/My File.txt",
         "b-1",
         true,
         493,
         {{"X-Filename", "dir/My File.txt"},
          {"X-Batch-ID", "b-1"},
          {"X-Batch-Last", "true"},
          {"X-Permissions", "755"}}},
        {"NotLastInBatch",
         std::nullopt,
         "b-2",
         false,
         420,
         {{"X-Filename", "f.txt"}, {"X-Batch-ID", "b-2"}, {"X-Permissions", "644"}}},
        // A request head holds text only: a name that is not UTF-8 goes as the base64 of its bytes.
        {"NameNotUTF8", "dir/caf\xe9", std::nullopt, false, std::nullopt, {{"X-Filename-Bytes", "ZGlyL2NhZuk="}}},
    };
    for (const auto& row : rows) {
        Upload upload;
        EXPECT_EQ(
            upload.send(upload.file("f.txt", 3), row.relativePath, row.batchID, row.last, row.permissions),
            "ok: /Users/u/Downloads/f")
            << row.name;
        auto headers = parseRequest(upload.log->last().request).headers;
        // Drops the headers common to every upload, so that the comparison below still catches an
        // optional header that should not be there.
        for (const char* fixed : {"Host", "Connection", "Content-Type", "Content-Length"})
            headers.erase(fixed);
        EXPECT_EQ(headers, row.expected) << row.name;
    }
}

struct ReplyRow {
    std::string name;
    std::string reply;
    Outcome expected;
};

TEST(PelkoClientUploadTest, TheGuestsReplyDecidesTheOutcome) {
    // The CutShort body is valid JSON of 13 bytes, yet fails because 99 were announced. A reply
    // that breaks off inside its head is reported differently from no reply at all.
    const std::vector<ReplyRow> rows = {
        {"Refused", "HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 0\r\n\r\n",
         "error: Invalid response from guest (status 507)"},
        {"NoHeadEnd", "HTTP/1.1 200 OK\r\nContent-Length: 0", "error: No content available"},
        {"EmptyBody", "HTTP/1.1 200 OK\r\n\r\n", "error: Failed to decode response"},
        {"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"path\":\"/x\"}",
         "error: Failed to decode response"},
        {"Nothing", "", "error: Failed to decode response"},
    };
    for (const auto& row : rows) {
        Upload upload(row.reply);
        EXPECT_EQ(upload.send(upload.file("f", 10)), row.expected) << row.name;
        // 1.0 only once the guest confirmed.
        EXPECT_EQ(upload.progress.back(), 0.95) << row.name;
    }
}

TEST(PelkoClientUploadTest, AFileThatShrinksFailsTheUpload) {
    Upload upload;
    const auto path = upload.file("shrinking", 300000);
    EXPECT_EQ(upload.send(path, std::nullopt, std::nullopt, false, std::nullopt,
                          [path](double fraction) {
                              // Skipping 0.0 lets the first slice go out whole; it reports 65536 /
                              // 300000 * 0.95, about 0.21, and the file is then cut. A second
                              // match only sets the same size again.
                              if (fraction > 0 && fraction < 0.5)
                                  fs::resize_file(path, 100000);
                          }),
              "error: Connection failed: File shrank during upload");
    // The agent saw the announced length, and fewer bytes; it records them once the failed upload
    // has closed its end, which may come after the failure is reported.
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return upload.log->count() == 1; }));
    const auto request = parseRequest(upload.log->last().request);
    EXPECT_EQ(request.headers.at("Content-Length"), "300000");
    // The first slice of 65,536 bytes plus the 34,464 left after the cut: the client does not pad
    // the body to the announced length.
    EXPECT_EQ(request.body.size(), 100000u);
}

TEST(PelkoClientUploadTest, AFileThatGrowsIsSentUpToItsAnnouncedLength) {
    Upload upload;
    const auto path = upload.file("growing", 100000);
    // Read before the upload, because the callback changes the file and a later read would include
    // the added bytes.
    const std::string original = fileContents(path);
    EXPECT_EQ(upload.send(path, std::nullopt, std::nullopt, false, std::nullopt,
                          [path](double fraction) {
                              // At 0.0 the length is already settled but no slice has been
                              // reported, so the file holds 170,000 bytes while it is being sent.
                              // The temporary stream closes at the end of the statement, which
                              // flushes the bytes before sending goes on.
                              if (fraction == 0.0)
                                  std::ofstream(path, std::ios::app) << std::string(70000, 'Z');
                          }),
              "ok: /Users/u/Downloads/f");
    const auto request = parseRequest(upload.log->last().request);
    EXPECT_EQ(request.headers.at("Content-Length"), "100000");
    EXPECT_EQ(request.body, original);
}

TEST(PelkoClientUploadTest, WhatCannotBeSentFailsBeforeAnyConnection) {
    Upload upload;
    const auto missing = fs::path(upload.folder.path().toStdString()) / "missing";
    const Outcome outcome = upload.send(missing);
    EXPECT_EQ(outcome.rfind("error: ", 0), 0u);
    EXPECT_NE(outcome.find("No such file or directory"), std::string::npos) << outcome;
    // A directory needs its own refusal, since POSIX lets one be opened for reading.
    EXPECT_EQ(upload.send(upload.folder.path().toStdString()), "error: Connection failed: Cannot open file");
    // A FIFO nobody writes to is refused without blocking in its open.
    const auto fifo = fs::path(upload.folder.path().toStdString()) / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(upload.send(fifo), "error: Connection failed: Cannot open file");
    // The relative path is valid UTF-8, so it would go out as plain X-Filename text, where its
    // line break would start a second header.
    EXPECT_EQ(upload.send(upload.file("f", 1), std::string("evil\r\nX-Injected: 1")),
              "error: Failed to encode request");
    // Covers all four attempts above: none reached the device, and none reported even the initial
    // 0.0.
    EXPECT_EQ(upload.device->connectCount(), 0);
    EXPECT_TRUE(upload.progress.empty());
}

TEST(PelkoClientUploadTest, AnAgentThatHangsUpFailsTheUpload) {
    // This agent returns at once, neither reading nor answering, so the test builds its own
    // client; the Upload below only supplies the file.
    auto device = std::make_shared<SocketPairDevice>([](std::uint32_t, TestFd) {});
    PelkoClient client([device] { return PelkoClient::SocketDevices{device}; },
                       platform::DispatchQueue::makeSerial("pelkovm.helper.test"));
    Upload files;
    // 8 MiB is far more than socket buffers usually hold, so the upload cannot finish by buffering
    // alone.
    const auto path = files.file("f", 8 << 20);
    const Outcome outcome = run(
        client, call<std::string>([path](auto& c, auto d) { c.sendFile(path, {}, {}, false, {}, {}, d); }));
    // Errno 32 is EPIPE. Which message appears depends on whether the agent's end closes before or
    // after the head is written.
    EXPECT_TRUE(outcome == "error: Connection failed: Write failed: errno 32" ||
                outcome == "error: Connection failed: Failed to write headers")
        << outcome;
}

TEST(PelkoClientUploadTest, TheCompletionRunsOffTheMainThread) {
    Upload upload;
    const auto path = upload.file("f", 10);
    std::optional<bool> onMain;
    upload.client.sendFile(path, {}, {}, false, {}, {}, [&](auto) {
        // Sampled here, on the thread that runs the completion; inside the posted block the answer
        // would always be true.
        const bool main = platform::DispatchQueue::main().isCurrent();
        // Handing the result to the main queue keeps onMain on one thread, where the loop below
        // polls it.
        platform::DispatchQueue::main().async([&, main] { onMain = main; });
    });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return onMain.has_value(); }));
    EXPECT_FALSE(*onMain);
}

}  // namespace
}  // namespace pelko::helper
