// The file-transfer service against scripted agents and the simulated guest: uploads one at a
// time with their batch headers and progress, dropped folders that link outside themselves, and
// fetches of the guest's queued files into a Downloads folder of the test's own.
#include "helper/guest/PelkoClientTestSupport.h"
#include "helper/guest/TestMachineTestSupport.h"
#include "helper/services/FileTransferSaver.h"
#include "helper/services/FileTransferService.h"
#include "helper/services/FileTransferServiceTestSupport.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <fstream>
#include <regex>
#include <set>

namespace pelko::helper {

namespace {

using namespace testing;
using pelko::testing::runMainLoopUntil;
namespace fs = std::filesystem;

const std::string storedReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n{\"path\":\"/Users/u/Downloads\"}";
const std::string failedReply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// Writes a file along with its missing parent folders, and returns the path so that the call can
// stand inside a list of files. The mode is set by chmod after the write, because the umask would
// trim the mode of a newly created file, and the tests need exact bits such as 0777 or 06755.
fs::path writeFile(const fs::path& path, const std::string& contents, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
    return path;
}

// The simulated guest names its home folder after the account that runs the test, so expected
// guest paths are built from that name, or from "user" when the account has none.
std::string guestUser() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_name && *entry->pw_name ? entry->pw_name : "user";
}

// Every state each record went through, in order, and the most records ever active at once.
struct StateHistory {
    // Listens to every transfersChanged and compares the whole list with what it has seen. The
    // connection has no context object, so the history must be there for as long as the service's
    // transfers change.
    explicit StateHistory(FileTransferService& service) {
        QObject::connect(&service, &FileTransferService::transfersChanged, [this, &service] {
            std::size_t active = 0;
            for (const auto& transfer : service.transfers()) {
                // Records are told apart by file name, so a test using this must give its files
                // different names.
                auto& states = byFile[transfer.filename];
                // The signal also fires when some other record changed. A state equal to the last
                // one noted is skipped, so the list holds real steps only.
                if (states.empty() || !(states.back() == transfer.state))
                    states.push_back(transfer.state);
                active += transfer.state.isActive() ? 1 : 0;
            }
            // Keeps the peak over all signals; a value of 1 at the end means that no two records
            // were ever active together.
            mostActive = std::max(mostActive, active);
        });
    }
    std::map<std::string, std::vector<FileTransferState>> byFile;
    std::size_t mostActive = 0;
};

// ---- Uploads ----

struct BatchRow {
    const char* name;
    std::vector<int> batches;                   // the number of files of each sendFiles call, made at once
    int unreadable;                             // the index (over all files) of a file that is gone, or -1
    // The batch number is the index of the sendFiles call, counting empty calls too: {2, 0, 1}
    // gives uploads of batches 0, 0 and 2.
    std::vector<std::pair<int, bool>> uploads;  // each upload's batch and last flag, in order
    bool unreadableIsFIFO = false;              // the file is there, as a FIFO nobody writes to
};

class FileTransferBatchTest : public ::testing::TestWithParam<BatchRow> {};

// Makes all sendFiles calls before the main loop runs, so later batches are queued while the first
// is still waiting, and then checks the headers of each request in order. For {3, 2} the five
// requests must carry two ids, the first on three uploads and the second on two, with the last
// flag on the third and the fifth.
TEST_P(FileTransferBatchTest, EachFileCarriesTheBatchItWasQueuedIn) {
    const auto& row = GetParam();
    ScriptedAgent agent(storedReply);
    QTemporaryDir directory;
    FileTransferService service;
    service.configure(agent.client);

    // The index runs on across the batches, which keeps the file names unique and lets the row
    // point at any file by one number.
    int index = 0;
    for (const int count : row.batches) {
        std::vector<FileWithRelativePath> files;
        for (int i = 0; i < count; ++i, ++index) {
            const std::string name = "file" + std::to_string(index) + ".txt";
            const fs::path path = fs::path(directory.path().toStdString()) / name;
            // The unreadable file is queued like the others but never created, so the service
            // finds out only when it comes to read it.
            if (index != row.unreadable)
                writeFile(path, "contents of " + name);
            else if (row.unreadableIsFIFO) {
                // Opening a FIFO for reading normally blocks until someone opens it for writing. A
                // service that simply opened it would hang here, so the file has to be turned down
                // by its type.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            }
            files.push_back({path, name});
        }
        service.sendFiles(files);
    }
    // An unreadable file leaves no finished record to wait for, so the number expected is that of
    // the uploads, not of the files queued.
    ASSERT_TRUE(runMainLoopUntil([&] { return finished(service, row.uploads.size()); }));
    // Nothing more is sent once the queue is empty.
    ASSERT_TRUE(runMainLoopUntil([&] { return agent.log->count() == row.uploads.size(); }));

    // The first upload seen of each batch sets the id that its other uploads must repeat, and the
    // set makes sure that no two batches share one.
    std::map<int, std::string> batchIDs;
    std::set<std::string> distinct;
    const auto exchanges = agent.log->all();
    for (std::size_t upload = 0; upload < row.uploads.size(); ++upload) {
        auto request = parseRequest(exchanges[upload].request);
        const auto [batch, last] = row.uploads[upload];
        EXPECT_EQ(request.requestLine, "POST /api/v1/files/receive HTTP/1.1");
        const std::string id = request.headers["X-Batch-ID"];
        EXPECT_TRUE(
            std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
            << id;
        if (!batchIDs.contains(batch)) {
            batchIDs[batch] = id;
            EXPECT_TRUE(distinct.insert(id).second) << "two batches share " << id;
        }
        EXPECT_EQ(id, batchIDs[batch]) << "upload " << upload;
        // The header must be missing altogether on the other files; a value of "false" would fail
        // here.
        EXPECT_EQ(request.headers.contains("X-Batch-Last"), last) << "upload " << upload;
        if (last) {
            EXPECT_EQ(request.headers["X-Batch-Last"], "true");
        }
    }
    // Only the start of the message is compared, because a missing file and a FIFO are turned down
    // for different reasons.
    if (row.unreadable >= 0) {
        ASSERT_TRUE(service.lastError().has_value());
        EXPECT_TRUE(service.lastError()->starts_with("Cannot read file: The file ")) << *service.lastError();
    } else {
        EXPECT_FALSE(service.lastError().has_value());
    }
}

// In the rows with a missing last file the flag has to move to the file before it. With three
// files and index 2 gone, file1.txt is the one that ends the batch, so the service must know that
// file2.txt is unreadable before it sends the headers of file1.txt. In ALastFileThatIsAFIFO the
// only upload left, file0.txt, carries the flag.
INSTANTIATE_TEST_SUITE_P(
    Rows, FileTransferBatchTest,
    ::testing::Values(BatchRow{"OneFile", {1}, -1, {{0, true}}},
                      BatchRow{"ThreeFiles", {3}, -1, {{0, false}, {0, false}, {0, true}}},
                      // B arrives while A's first file uploads: A still ends with its own last file.
                      BatchRow{"ASecondBatchWhileTheFirstWaits",
                               {3, 2},
                               -1,
                               {{0, false}, {0, false}, {0, true}, {1, false}, {1, true}}},
                      BatchRow{"AnEmptyBatchBetween", {2, 0, 1}, -1, {{0, false}, {0, true}, {2, true}}},
                      BatchRow{"ABatchWhoseLastFileIsGone", {3}, 2, {{0, false}, {0, true}}},
                      BatchRow{"AGoneFileInTheMiddle", {3}, 1, {{0, false}, {0, true}}},
                      BatchRow{"AFIFOInTheMiddleIsLeftOut", {3}, 1, {{0, false}, {0, true}}, true},
                      BatchRow{"ALastFileThatIsAFIFO", {2}, 1, {{0, true}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs real uploads into the simulated guest and checks them from three sides: the requests on the
// wire, the files in the guest's Downloads folder, and the states each record went through.
TEST(FileTransferServiceTest, ThreeDroppedFilesReachTheGuestOneAtATimeWithProgress) {
    TestMachine machine;
    TestDownloads downloads;
    // Wraps the machine's own socket device, so the exchanges are noted while the guest still
    // receives and answers them.
    const auto recording =
        std::make_shared<RecordingSocketDevice>(machine.virtualMachine()->socketDevices().front());
    auto client = std::make_shared<PelkoClient>([recording] { return PelkoClient::SocketDevices{recording}; },
                                                machine.queue());
    FileTransferService service;
    service.configure(client);
    StateHistory history(service);

    // 300,000 bytes of a repeating alphabet: large enough to be sent in several slices, and a
    // slice lost or out of place would show in the comparison.
    std::string big;
    for (int i = 0; i < 300000; ++i)
        big += static_cast<char>('a' + i % 26);
    const fs::path dropped = machine.scratchPath("drop");
    // The files differ in mode and in folder depth, so that each header and each guest path can be
    // traced to its own file.
    const std::vector<FileWithRelativePath> files{
        {writeFile(dropped / "Photos/a.jpg", big, 0640), "Photos/a.jpg"},
        {writeFile(dropped / "Photos/2023/b.jpg", "bee", 0600), "Photos/2023/b.jpg"},
        {writeFile(dropped / "c.txt", "sea", 0755), "c.txt"},
    };
    service.sendFiles(files);
    ASSERT_TRUE(runMainLoopUntil([&] { return finished(service, 3); }, std::chrono::seconds(30)));
    EXPECT_EQ(history.mostActive, 1u);
    EXPECT_FALSE(service.isTransferring());

    // The guest reports paths as it sees them, from its own root; the same files are found on the
    // host below guestRoot().
    const std::string home = "/Users/" + guestUser();
    // Permissions are sent as octal digits without a leading zero, so 0640 becomes "640". Only
    // c.txt, the last one queued, ends the batch.
    const std::vector<std::tuple<std::string, std::string, std::string, bool>> expected{
        {"Photos/a.jpg", big, "640", false},
        {"Photos/2023/b.jpg", "bee", "600", false},
        {"c.txt", "sea", "755", true}};
    const auto exchanges = recording->log()->all();
    // One request per file; the checks below rely on the requests standing in the order the files
    // were queued.
    ASSERT_EQ(exchanges.size(), 3u);
    const std::string batchID = parseRequest(exchanges[0].request).headers["X-Batch-ID"];
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto& [name, contents, permissions, last] = expected[index];
        auto request = parseRequest(exchanges[index].request);
        EXPECT_EQ(request.headers["X-Filename"], name);
        EXPECT_EQ(request.headers["X-Batch-ID"], batchID);
        EXPECT_EQ(request.headers.contains("X-Batch-Last"), last) << name;
        EXPECT_EQ(request.headers["X-Permissions"], permissions);
        EXPECT_EQ(request.headers["Content-Length"], std::to_string(contents.size()));
        // The folders in the dropped path must be recreated in the guest, so Photos/2023/b.jpg is
        // looked up below Downloads/Photos/2023.
        EXPECT_EQ(fileContents(machine.guestRoot() / ("Users/" + guestUser() + "/Downloads") / name), contents);

        // preparing, transferring from 0 up to 1 (never backwards), then completed at the guest's path.
        const auto& states = history.byFile[name];
        // Four is the least a finished upload can show: preparing, transferring at 0, transferring
        // at 1 and completed. The index arithmetic below needs that many.
        ASSERT_GE(states.size(), 4u) << name;
        EXPECT_EQ(states.front(), FileTransferState::preparing());
        EXPECT_EQ(states[1], FileTransferState::transferring(0));
        EXPECT_EQ(states[states.size() - 2], FileTransferState::transferring(1));
        EXPECT_EQ(states.back(), FileTransferState::completed(home + "/Downloads/" + name));
        // Compares neighbouring transferring states and leaves out preparing at the front and
        // completed at the end. With exactly four states only step 2 is checked, progress 1
        // against progress 0.
        for (std::size_t step = 2; step + 1 < states.size(); ++step)
            EXPECT_GE(states[step].progress(), states[step - 1].progress()) << name;
        EXPECT_EQ(service.transfers()[index].size, static_cast<std::int64_t>(contents.size()));
        EXPECT_EQ(service.transfers()[index].direction, FileTransfer::TransferDirection::hostToGuest);
    }
    // The big file went in slices, each reported.
    EXPECT_GT(history.byFile["Photos/a.jpg"].size(), 6u);
}

struct LinkRow {
    const char* name;
    const char* relativePath;  // below the drop folder; "Docs/..." came from the dropped folder Docs
    const char* sent;          // the body sent, or nullptr when the file is refused
};

class FileTransferLinkTest : public ::testing::TestWithParam<LinkRow> {};

// Lays out one drop folder with links of several kinds and sends a single path from it per row. A
// link is judged by where it finally leads, not by how its target is written.
TEST_P(FileTransferLinkTest, AFolderDropNeverFollowsALinkOutOfTheFolder) {
    const auto& row = GetParam();
    QTemporaryDir directory;
    const fs::path root = directory.path().toStdString();
    writeFile(root / "drop/Docs/inner.txt", "inner");
    writeFile(root / "secret.txt", "secret");
    // A relative target is read from the folder that holds the link, so this one stays inside
    // Docs.
    fs::create_symlink("inner.txt", root / "drop/Docs/link-in");
    fs::create_symlink(root / "secret.txt", root / "drop/Docs/link-out");
    fs::create_directories(root / "drop/Docs/sub");
    fs::create_symlink("../../../secret.txt", root / "drop/Docs/sub/up");
    // Two steps up leave Docs, but the rest of the target leads back in to Docs/inner.txt. It must
    // be accepted, so counting the ".." parts would not do as a test.
    fs::create_symlink("../../Docs/inner.txt", root / "drop/Docs/sub/around");
    // This link lies beside Docs, and its relative path has no folder part, which is how the
    // service can tell that it was dropped by itself.
    fs::create_symlink(root / "secret.txt", root / "drop/loose-link");

    ScriptedAgent agent(storedReply);
    FileTransferService service;
    service.configure(agent.client);
    service.sendFiles({{root / "drop" / row.relativePath, row.relativePath}});
    if (row.sent) {
        ASSERT_TRUE(runMainLoopUntil([&] { return finished(service, 1); }));
        EXPECT_EQ(parseRequest(agent.log->last().request).body, row.sent);
        // The guest gets the name of the link with the contents of its target.
        EXPECT_EQ(parseRequest(agent.log->last().request).headers["X-Filename"], row.relativePath);
    } else {
        // A refused file gets no record, so the error is the only thing to wait for.
        ASSERT_TRUE(runMainLoopUntil([&] { return service.lastError().has_value(); }));
        // The message names the file the link ends at, as a full path, even when the link itself
        // is written as a relative one.
        EXPECT_EQ(*service.lastError(), "Cannot read file: The file " + std::string(row.relativePath) +
                                            " is a link to " + (root / "secret.txt").string() +
                                            ", outside the dropped folder.");
        EXPECT_TRUE(service.transfers().empty());
        // Nothing may reach the guest, not even a request with headers only.
        EXPECT_EQ(agent.log->count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FileTransferLinkTest,
                         ::testing::Values(LinkRow{"Regular", "Docs/inner.txt", "inner"},
                                           LinkRow{"LinkInside", "Docs/link-in", "inner"},
                                           LinkRow{"LinkAroundInside", "Docs/sub/around", "inner"},
                                           LinkRow{"LinkOut", "Docs/link-out", nullptr},
                                           LinkRow{"RelativeLinkUpAndOut", "Docs/sub/up", nullptr},
                                           // A link dropped on its own is what the user chose.
                                           LinkRow{"LooseLink", "loose-link", "secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent answers both uploads with status 500. The second file must still be tried, and each
// record must hold its own failure.
TEST(FileTransferServiceTest, AFailedUploadIsReportedAndTheQueueMovesOn) {
    ScriptedAgent agent(failedReply);
    QTemporaryDir directory;
    const fs::path root = directory.path().toStdString();
    FileTransferService service;
    service.configure(agent.client);
    ::testing::internal::CaptureStdout();
    service.sendFiles({{writeFile(root / "a.txt", "a"), "a.txt"}, {writeFile(root / "b.txt", "b"), "b.txt"}});
    // The result is kept and asserted only after the captured output has been taken back; an
    // assertion that returned earlier would leave stdout captured for the tests that follow.
    const bool done = runMainLoopUntil([&] { return finished(service, 2); });
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    for (const auto& transfer : service.transfers())
        EXPECT_EQ(transfer.state, FileTransferState::failed("Invalid response from guest (status 500)"));
    EXPECT_EQ(service.lastError(), "Transfer failed: Invalid response from guest (status 500)");
    // The log carries the error's technical name, while the record and lastError carry the
    // sentence meant for the user.
    EXPECT_NE(output.find("[FileTransfer] FAILED: invalidResponse(500)\n"), std::string::npos) << output;
    EXPECT_NE(output.find("[FileTransfer] isTransferring changed: false\n"), std::string::npos) << output;
}

// Cancelling changes records only. The upload goes on, and its later report replaces "Cancelled"
// with completed.
TEST(FileTransferServiceTest, CancellingMarksTheRecordUntilTheUploadSaysMore) {
    ScriptedAgent agent(storedReply);
    QTemporaryDir directory;
    const fs::path root = directory.path().toStdString();
    FileTransferService service;
    service.configure(agent.client);

    service.sendFiles({{writeFile(root / "a.txt", "a"), "a.txt"}});
    // No main loop has run since sendFiles, so the record is still active when it is cancelled.
    // This also shows that the record exists as soon as sendFiles returns.
    service.cancelAllTransfers();
    EXPECT_EQ(service.transfers().front().state, FileTransferState::failed("Cancelled"));
    EXPECT_FALSE(service.isTransferring());
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return service.transfers().front().state.kind() == FileTransferState::Kind::completed; }));

    // Clearing keeps the upload under way and leaves isTransferring alone.
    service.sendFiles({{writeFile(root / "b.txt", "b"), "b.txt"}});
    // At this point a.txt is completed and b.txt has only just started, so the clearing must
    // remove the first and keep the second.
    service.clearCompletedTransfers();
    ASSERT_EQ(service.transfers().size(), 1u);
    EXPECT_EQ(service.transfers().front().filename, "b.txt");
    EXPECT_TRUE(service.isTransferring());
    ASSERT_TRUE(runMainLoopUntil([&] { return finished(service, 1); }));
}

// Each operation runs on a fresh service that was never configured. The operations that move files
// must report the missing connection and add no record; declining stays silent.
TEST(FileTransferServiceTest, WithoutAClientNothingIsAskedOfTheGuest) {
    struct Row {
        const char* name;
        std::function<void(FileTransferService&)> operation;
        std::optional<std::string> lastError;
    };
    // The path given to sendFiles does not exist, yet the message expected is about the
    // connection, so the client has to be checked before any file is read. The fetch-all row
    // queues a path first, so that there is something to fetch.
    const Row rows[] = {
        {"sendFiles",
         [](auto& s) {
             s.sendFiles({{"/nonexistent", "x"}});
         },
         "Not connected to guest"},
        {"fetchAll",
         [](auto& s) {
             s.updateQueuedFiles({"/Users/u/a"});
             s.fetchAllGuestFiles();
         },
         "Not connected to guest"},
        {"fetchOne", [](auto& s) { s.fetchFile("/Users/u/a", false); }, "Not connected to guest"},
        {"decline", [](auto& s) { s.clearGuestFileQueue(); }, std::nullopt},
    };
    for (const auto& row : rows) {
        FileTransferService service;
        row.operation(service);
        EXPECT_EQ(service.lastError(), row.lastError) << row.name;
        EXPECT_TRUE(service.transfers().empty()) << row.name;
    }
    FileTransferService service;
    std::optional<platform::Result<std::vector<std::string>>> listed;
    // The main loop is not run before the check, so this passes only if the completion is called
    // within listGuestFiles itself.
    service.listGuestFiles([&](auto result) { listed = std::move(result); });
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->errorMessage(), "Not connected to guest");
}

// ---- Fetches ----

// Queues host files in the guest; returns their guest paths.
std::vector<std::string> queueInGuest(const TestMachine& machine, const std::vector<fs::path>& files) {
    // The guest decides where a queued file lives, so the tests use the paths it returns rather
    // than building their own.
    std::vector<std::string> paths;
    for (const auto& file : files)
        paths.push_back(machine.control({{"op", "queueFile"}, {"path", file.string()}}).at("path"));
    return paths;
}

// Asks the guest itself through the client, so that its queue can be compared with what the
// service believes.
std::vector<std::string> guestQueue(const std::shared_ptr<PelkoClient>& client) {
    std::optional<platform::Result<std::vector<std::string>>> listed;
    client->listFiles([&](auto result) { listed = std::move(result); });
    EXPECT_TRUE(runMainLoopUntil([&] { return listed.has_value(); }));
    return listed->value();
}

// Follows a whole fetch-all against the simulated guest: three files saved, marked and shown, then
// the queue emptied on both sides.
TEST(FileTransferServiceTest, FetchingAllSavesEveryFileSafelyThenClearsTheGuestQueue) {
    TestMachine machine;
    TestDownloads downloads;
    RevealRecorder reveals;
    auto client = std::make_shared<PelkoClient>(machine.virtualMachine(), machine.queue());
    // Takes the name a.txt beforehand, so the guest's file of that name has to be stored as "a
    // (1).txt" and must not overwrite it.
    writeFile(downloads.folder() / "a.txt", "already here");
    // The modes are chosen to show what is taken away on saving: 06755 loses its set-id bits and
    // becomes 0755, 0777 loses write permission for group and others and becomes 0755, and 0640 is
    // kept.
    const auto paths = queueInGuest(machine, {writeFile(machine.scratchPath("a.txt"), "new a", 06755),
                                              writeFile(machine.scratchPath("b.bin"), "bee", 0640),
                                              writeFile(machine.scratchPath("c.sh"), "#!/bin/sh", 0777)});
    FileTransferService service;
    service.configure(client);
    service.updateQueuedFiles(paths);
    EXPECT_EQ(service.queuedGuestFileCount(), 3);

    // Taken before the fetch as a lower bound for the time written into each file's mark.
    const auto before = std::chrono::system_clock::now();
    service.fetchAllGuestFiles();
    // The count reaches 0 only after the guest has confirmed the clearing, which is the last step
    // of the run, so everything below can be checked without further waiting.
    ASSERT_TRUE(
        runMainLoopUntil([&] { return service.queuedGuestFileCount() == 0; }, std::chrono::seconds(20)));

    EXPECT_EQ(downloads.names(), (std::vector<std::string>{"a (1).txt", "a.txt", "b.bin", "c.sh"}));
    EXPECT_EQ(fileContents(downloads.folder() / "a.txt"), "already here");
    const std::tuple<const char*, const char*, mode_t> saved[] = {
        {"a (1).txt", "new a", 0755}, {"b.bin", "bee", 0640}, {"c.sh", "#!/bin/sh", 0755}};
    for (const auto& [name, contents, mode] : saved) {
        const fs::path file = downloads.folder() / name;
        EXPECT_EQ(fileContents(file), contents);
        EXPECT_EQ(modeOf(file), mode) << name;
        const auto mark = platform::extendedAttribute(file, FileTransferSaver::quarantineAttribute);
        ASSERT_TRUE(mark.has_value()) << name;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*mark, match, std::regex("0082;([0-9a-f]+);PelkoVM;"))) << *mark;
        // The middle field of the mark is a time in whole seconds written in hexadecimal, hence
        // base 16 here and the cast to seconds on the other side.
        EXPECT_GE(std::stoll(match[1].str(), nullptr, 16),
                  std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    }
    EXPECT_TRUE(service.queuedGuestFilePaths().empty());
    EXPECT_TRUE(guestQueue(client).empty());
    EXPECT_FALSE(service.lastError().has_value());
    // Unlike fetchFile, a fetch-all keeps no transfer records.
    EXPECT_TRUE(service.transfers().empty());
    // The folder is shown once for the whole run, not once per file.
    EXPECT_EQ(reveals.urls(),
              std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(downloads.folder()))});
}

// The file in the middle is the one that fails, so the test shows both that the run goes on after
// it and that the guest's queue is left whole.
TEST(FileTransferServiceTest, AFileThatFailsKeepsTheGuestQueue) {
    TestMachine machine;
    TestDownloads downloads;
    RevealRecorder reveals;
    auto client = std::make_shared<PelkoClient>(machine.virtualMachine(), machine.queue());
    const auto paths = queueInGuest(machine, {writeFile(machine.scratchPath("one.txt"), "1"),
                                              writeFile(machine.scratchPath("two.txt"), "2"),
                                              writeFile(machine.scratchPath("three.txt"), "3")});
    // The leading slash is cut off because joining a path with an absolute one discards the left
    // side; without this the removal would aim at the host's own /Users instead of the guest's
    // root.
    fs::remove(machine.guestRoot() / paths[1].substr(1));
    FileTransferService service;
    service.configure(client);
    service.updateQueuedFiles(paths);

    service.fetchAllGuestFiles();
    // The error is set at the very end of the run, after the remaining files were tried and the
    // folder was shown, so it marks the point where all checks below can be made.
    ASSERT_TRUE(runMainLoopUntil([&] { return service.lastError().has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(service.lastError(), "Failed to fetch: two.txt");
    EXPECT_EQ(downloads.names(), (std::vector<std::string>{"one.txt", "three.txt"}));
    // Service and guest both still list all three files, including the two already saved, so the
    // whole offer can be fetched again.
    EXPECT_EQ(service.queuedGuestFileCount(), 3);
    EXPECT_EQ(service.queuedGuestFilePaths(), paths);
    EXPECT_EQ(guestQueue(client), paths);
    EXPECT_EQ(reveals.urls().size(), 1u);
}

// The agent gives the same reply to each fetch, so the saved names come from the requested paths.
// "..", "." and "/" hold no usable name and become Untitled, numbered from the second on. The two
// names with control characters both shrink to ab.txt, so the later one gets a number.
TEST(FileTransferServiceTest, GuestFileNamesBecomePlainNamesInDownloads) {
    ScriptedAgent agent(fetchedFileReply);
    TestDownloads downloads;
    RevealRecorder reveals;
    FileTransferService service;
    service.configure(agent.client);
    // The literals are split after the hexadecimal escapes, because the b that follows is itself a
    // hexadecimal digit and would be read as part of the escape.
    service.updateQueuedFiles({"/Users/u/..",
                               "/Users/u/a\x01"
                               "b.txt",
                               "/Users/v/a\x1b"
                               "b.txt",
                               "/Users/u/.", "/"});
    service.fetchAllGuestFiles();
    ASSERT_TRUE(runMainLoopUntil([&] { return service.queuedGuestFileCount() == 0; }));
    // The names are listed in byte order, where a space comes before a dot, so "ab (1).txt" stands
    // ahead of "ab.txt".
    EXPECT_EQ(downloads.names(),
              (std::vector<std::string>{"Untitled", "Untitled (1)", "Untitled (2)", "ab (1).txt", "ab.txt"}));
    for (const auto& name : downloads.names())
        EXPECT_EQ(modeOf(downloads.folder() / name), 0755u) << name;
    // Five fetches and the closing request to empty the guest's queue.
    ASSERT_EQ(agent.log->count(), 6u);
    EXPECT_EQ(parseRequest(agent.log->last().request).requestLine, "DELETE /api/v1/files HTTP/1.1");
}

// With an empty list the client is never used. The count signal still goes out once although the
// value was 0 before, which lets a toolbar showing an old offer refresh itself.
TEST(FileTransferServiceTest, NothingOfferedMeansNothingAsked) {
    ScriptedAgent agent(fetchedFileReply);
    TestDownloads downloads;
    RevealRecorder reveals;
    FileTransferService service;
    service.configure(agent.client);
    int counts = 0;
    QObject::connect(&service, &FileTransferService::queuedGuestFileCountChanged, [&] { ++counts; });
    service.fetchAllGuestFiles();
    EXPECT_EQ(counts, 1);
    EXPECT_EQ(service.queuedGuestFileCount(), 0);
    EXPECT_EQ(agent.device->connectCount(), 0);
    EXPECT_TRUE(reveals.urls().empty());
}

// The first row has the guest agree, the second has it answer with status 500. The path list is
// left as it was in both; only the count follows the guest's answer.
TEST(FileTransferServiceTest, DecliningEmptiesTheGuestQueueAndTheCountOnly) {
    struct Row {
        std::string reply;
        int count;
        std::optional<std::string> lastError;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, std::nullopt},
        {failedReply, 2, "Failed to clear guest file queue: Invalid response from guest (status 500)"},
    };
    for (const auto& row : rows) {
        ScriptedAgent agent(row.reply);
        FileTransferService service;
        service.configure(agent.client);
        service.updateQueuedFiles({"/Users/u/a", "/Users/u/b"});
        service.clearGuestFileQueue();
        // The three waits together cover both rows. On success lastError is empty from the start
        // and the count is what changes; on failure the count is 2 from the start and the error is
        // what arrives last.
        ASSERT_TRUE(runMainLoopUntil([&] { return agent.log->count() == 1; }));
        ASSERT_TRUE(runMainLoopUntil([&] { return service.queuedGuestFileCount() == row.count; }));
        ASSERT_TRUE(runMainLoopUntil([&] { return service.lastError() == row.lastError; }));
        EXPECT_EQ(parseRequest(agent.log->last().request).requestLine, "DELETE /api/v1/files HTTP/1.1");
        EXPECT_EQ(service.queuedGuestFilePaths(), (std::vector<std::string>{"/Users/u/a", "/Users/u/b"}));
    }
}

// Fetches one file without a panel, once with a good reply and once with a failure, and checks the
// record at the start and at the end.
TEST(FileTransferServiceTest, FetchingOneFileKeepsARecord) {
    struct Row {
        std::string reply;
        FileTransferState state;
        std::optional<std::string> lastError;
    };
    // Set up before the rows, since the first row's expected state is built from the folder's
    // path.
    TestDownloads downloads;
    RevealRecorder reveals;
    const Row rows[] = {
        {fetchedFileReply, FileTransferState::completed((downloads.folder() / "notes.txt").string()),
         std::nullopt},
        {failedReply, FileTransferState::failed("Invalid response from guest (status 500)"),
         "Fetch failed: Invalid response from guest (status 500)"},
    };
    for (const auto& row : rows) {
        ScriptedAgent agent(row.reply);
        FileTransferService service;
        service.configure(agent.client);
        service.fetchFile("/Users/u/Documents/notes.txt", false);
        ASSERT_EQ(service.transfers().size(), 1u);
        // Checked before the main loop runs: the record must already stand at one half when
        // fetchFile returns.
        EXPECT_EQ(service.transfers().front().state, FileTransferState::transferring(0.5));
        EXPECT_EQ(service.transfers().front().direction, FileTransfer::TransferDirection::guestToHost);
        EXPECT_TRUE(service.isTransferring());
        ASSERT_TRUE(runMainLoopUntil([&] { return finished(service, 1); }));
        EXPECT_EQ(service.transfers().front().state, row.state);
        EXPECT_EQ(service.transfers().front().filename, "notes.txt");
        EXPECT_EQ(service.lastError(), row.lastError);
        EXPECT_FALSE(service.isTransferring());
    }
    EXPECT_EQ(fileContents(downloads.folder() / "notes.txt"), "hello");
    // Saving a single file into Downloads shows no folder, in contrast to a fetch-all.
    EXPECT_TRUE(reveals.urls().empty());
}

// The service is destroyed at the end of the inner block, before the main loop has handled the
// reply. The file must still be saved, with the update of the record left out.
TEST(FileTransferServiceTest, AFetchEndsEvenWhenTheServiceIsGone) {
    TestDownloads downloads;
    ScriptedAgent agent(fetchedFileReply);
    {
        FileTransferService service;
        service.configure(agent.client);
        service.fetchFile("/Users/u/Documents/late.txt", false);
    }
    // There is no service left to ask about the transfer, so the test waits for the file itself to
    // appear.
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(downloads.folder() / "late.txt"); }));
    EXPECT_EQ(fileContents(downloads.folder() / "late.txt"), "hello");
}

}  // namespace
}  // namespace pelko::helper
