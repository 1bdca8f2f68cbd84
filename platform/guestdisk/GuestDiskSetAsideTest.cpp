// The record of the working copies set aside speaks only of set-aside working copies of its own
// disk, in the disk's own folder: one of someone else's making names nothing else, nor anything
// through a link. It keeps every folder starts set aside until the folder is gone, and a record
// that tells nothing loses none of them.
#include "platform/guestdisk/GuestDiskSetAside.h"

#include "platform/guestdisk/GuestDiskRecord.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/testing/FileContents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

TEST(GuestDiskSetAsideTest, TheSentenceNamesOnlyASetAsideWorkingCopyBesideTheDisk) {
    const std::string aside = ".disk.img.files.set-aside-2026-12-17T09-00-00Z";
    struct Row {
        const char* name;
        // Makes what the bundle holds beside the disk.
        std::function<void(const fs::path& bundle)> make;
        // The folder named, when the sentence is to be said.
        std::optional<std::string> said;
    };
    const auto folder = [](const std::string& name) {
        return [name](const fs::path& bundle) { fs::create_directory(bundle / name); };
    };
    const auto named = [](const std::string& name, const std::function<void(const fs::path&)>& before = {}) {
        return [name, before](const fs::path& bundle) {
            if (before)
                before(bundle);
            ASSERT_EQ(writeGuestDiskSetAside(bundle / "disk.img", name), 0);
        };
    };
    const Row rows[] = {
        {"no record", folder(aside), std::nullopt},
        {"the folder set aside", named(aside, folder(aside)), aside},
        {"the folder removed since", named(aside), std::nullopt},
        {"a link in the folder's place",
         named(aside, [&](const fs::path& bundle) { fs::create_directory_symlink("/", bundle / aside); }),
         std::nullopt},
        {"a file in the folder's place",
         named(aside, [&](const fs::path& bundle) { std::ofstream(bundle / aside) << "x"; }), std::nullopt},
        {"another folder of the bundle", named("Snapshots", folder("Snapshots")), std::nullopt},
        {"a folder outside the bundle", named("../" + aside), std::nullopt},
        {"a folder further in",
         named(aside + "/" + aside,
               [&](const fs::path& bundle) { fs::create_directories(bundle / aside / aside); }),
         std::nullopt},
        {"the prefix alone", named(".disk.img.files.set-aside-", folder(".disk.img.files.set-aside-")),
         std::nullopt},
        {"a record that is no record",
         [&](const fs::path& bundle) {
             fs::create_directory(bundle / aside);
             std::ofstream(guestDiskSetAsideRecord(bundle / "disk.img")) << "{\"folder\": 7}";
         },
         std::nullopt},
        {"a record that is a link to one",
         [&](const fs::path& bundle) {
             fs::create_directory(bundle / aside);
             fs::create_directory(bundle / "elsewhere");
             ASSERT_EQ(writeGuestDiskSetAside(bundle / "elsewhere/disk.img", aside), 0);
             fs::create_symlink(bundle / "elsewhere/.disk.img.set-aside",
                                guestDiskSetAsideRecord(bundle / "disk.img"));
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const fs::path bundle = scratch.path().toStdString();
        row.make(bundle);
        const auto sentence = guestDiskSetAsideSentence(bundle / "disk.img");
        if (!row.said) {
            EXPECT_EQ(sentence, std::nullopt);
            continue;
        }
        EXPECT_EQ(sentence, "The guest's working copy could not be cleared, so it is set aside as '" +
                                (bundle / *row.said).string() +
                                "' and a new one is made from the disk image; what the disk did not hold "
                                "stays there.");
        // No record, no sentence.
        ASSERT_EQ(writeGuestDiskSetAside(bundle / "disk.img", std::nullopt), 0);
        EXPECT_EQ(guestDiskSetAsideSentence(bundle / "disk.img"), std::nullopt);
    }
}

// The folders the record names, by name, oldest first.
std::vector<std::string> recorded(const fs::path& disk) {
    std::vector<std::string> names;
    const auto contents = GuestDiskRecord(disk, "set-aside", 1 << 20).read();
    if (contents.state == GuestDiskRecord::Contents::State::read)
        for (const auto& entry : contents.value.at("entries"))
            names.push_back(entry.at("folder").get<std::string>());
    return names;
}

std::vector<fs::path> pathsOf(const std::vector<GuestDiskSetAsideFolder>& folders) {
    std::vector<fs::path> paths;
    for (const auto& folder : folders)
        paths.push_back(folder.path);
    return paths;
}

// Three starts in a row that meet a working copy nothing tells the guest's: each sets it aside,
// and every one stays named, with why, until its folder is gone.
TEST(GuestDiskSetAsideTest, EveryFolderStartsSetAsideStaysNamedUntilItIsGone) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path bundle = scratch.path().toStdString();
    const fs::path disk = bundle / "disk.img";
    std::ofstream(disk, std::ios::binary) << "payload";
    fs::resize_file(disk, 16 << 20);
    const fs::path root = GuestDiskStore::workingFolder(disk);
    GuestDiskStore(disk).checkOut(root);
    for (int start = 1; start <= 3; ++start) {
        pelko::testing::writeFile(root / ("note " + std::to_string(start) + ".txt"), "the guest's words");
        // The record of its state lost, and no mark of the guest's on it.
        ASSERT_EQ(::removexattr(root.c_str(), "user.pelkovm.workingCopy"), 0) << std::strerror(errno);
        fs::remove(guestDiskSyncedRecord(disk));
        GuestDiskStore(disk).checkOut(root);
        const auto asides = guestDiskSetAsides(disk);
        ASSERT_EQ(asides.size(), std::size_t(start));
        EXPECT_TRUE(fs::exists(asides.back().path / ("note " + std::to_string(start) + ".txt")));
        EXPECT_EQ(guestDiskSetAsideSentence(disk),
                  "The record of the state the guest's working copy comes from is missing, damaged or of "
                  "another time, and the working copy carries no mark of the guest's own, so it is set aside "
                  "as '" +
                      asides.back().path.string() +
                      "' and a new one is made from the disk image; what the disk did not hold stays there.");
    }
    // A start that sets nothing aside has nothing to say; what earlier ones set aside stays named.
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(guestDiskSetAsideSentence(disk), std::nullopt);
    std::string problem;
    auto asides = guestDiskSetAsides(disk, &problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(asides.size(), 3u);
    for (const auto& aside : asides)
        EXPECT_EQ(aside.reason, GuestDiskSetAsideReason::untold) << aside.path;
    EXPECT_EQ(recorded(disk).size(), 3u);

    // One removed by hand is named no more, and the next start drops it from the record.
    fs::remove_all(asides[1].path);
    EXPECT_EQ(pathsOf(guestDiskSetAsides(disk)), (std::vector{asides[0].path, asides[2].path}));
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(recorded(disk), (std::vector{asides[0].path.filename().string(), asides[2].path.filename().string()}));
    EXPECT_EQ(pathsOf(guestDiskSetAsides(disk)), (std::vector{asides[0].path, asides[2].path}));
}

// A record that tells nothing, or only part, is said, and every folder the bundle holds is named
// all the same: a start leaves what it cannot read as it stands, and one that sets a folder aside
// writes a record anew beside the folders.
TEST(GuestDiskSetAsideTest, ARecordThatTellsNothingIsSaidAndLosesNoFolder) {
    const std::string first = ".disk.img.files.set-aside-2026-12-17T09-00-00Z";
    const std::string second = ".disk.img.files.set-aside-2026-12-17T10-00-00Z";
    const std::string third = ".disk.img.files.set-aside-2026-12-18T09-00-00Z";
    const nlohmann::json good = {{"folder", second}, {"reason", "untold"}};
    struct Row {
        const char* name;
        // Puts the record in place.
        std::function<void(const fs::path& record)> make;
        // What a look at the machine says of it, completing "The record '…' ".
        std::string problem;
        // The folders the record says why of (by name) after a start that sets nothing aside.
        std::vector<std::string> told;
    };
    const auto written = [](const std::string& bytes) {
        return [bytes](const fs::path& record) { std::ofstream(record, std::ios::binary) << bytes; };
    };
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 65; ++i)
        many.push_back(good);
    const Row rows[] = {
        {"not JSON", written("{\"entries\": [{\"folder\""), "cannot be read: it is not JSON.", {}},
        {"too large", written(std::string(100 << 10, ' ') + "{}"), "cannot be read: it is larger than 65536 bytes.",
         {}},
        {"no list", written("[1, 2]"), "cannot be read: it is no list of at most 64 entries.", {}},
        {"more entries than it holds", written(nlohmann::json{{"entries", many}}.dump()),
         "cannot be read: it is no list of at most 64 entries.", {}},
        {"a link",
         [&](const fs::path& record) {
             std::ofstream(record.parent_path() / "elsewhere.json")
                 << nlohmann::json{{"entries", nlohmann::json::array({good})}}.dump();
             fs::create_symlink(record.parent_path() / "elsewhere.json", record);
         },
         "cannot be read: it is a symbolic link.", {}},
        {"a folder", [](const fs::path& record) { fs::create_directory(record); }, "cannot be read:", {}},
        {"a FIFO", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "cannot be read:",
         {}},
        {"a damaged entry beside a good one",
         written(nlohmann::json{{"entries", nlohmann::json::array({{{"folder", "../" + first}}, good})}}.dump()),
         "is damaged: 1 entry is not a set-aside working copy of this disk.", {second}},
        {"an entry of an unknown reason",
         written(nlohmann::json{{"entries", nlohmann::json::array({good, {{"folder", first}, {"reason", "?"}}})}}
                     .dump()),
         "is damaged: 1 entry is not a set-aside working copy of this disk.", {second}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const fs::path bundle = scratch.path().toStdString();
        const fs::path disk = bundle / "disk.img";
        const fs::path record = guestDiskSetAsideRecord(disk);
        for (const auto& name : {first, second, third})
            fs::create_directory(bundle / name);
        pelko::testing::writeFile(bundle / first / "note.txt", "the guest's words");
        row.make(record);
        const std::vector<fs::path> all{bundle / first, bundle / second, bundle / third};

        std::string problem;
        EXPECT_EQ(pathsOf(guestDiskSetAsides(disk, &problem)), all);
        EXPECT_TRUE(problem.starts_with(row.problem)) << problem;
        EXPECT_EQ(guestDiskSetAsideSentence(disk), std::nullopt);

        // A start that sets nothing aside: what cannot be read stays as it stands.
        const auto standing = fs::symlink_status(record).type();
        const std::string bytes = fs::is_regular_file(fs::symlink_status(record))
                                      ? pelko::testing::fileContents(record)
                                      : std::string();
        ASSERT_EQ(writeGuestDiskSetAside(disk, std::nullopt), 0);
        if (row.told.empty()) {
            EXPECT_EQ(fs::symlink_status(record).type(), standing);
            if (standing == fs::file_type::regular) {
                EXPECT_EQ(pelko::testing::fileContents(record), bytes);
            }
        } else {
            EXPECT_EQ(recorded(disk), row.told);
        }

        // A start that sets one aside writes a record anew, never through a link.
        ASSERT_EQ(writeGuestDiskSetAside(disk, third, GuestDiskSetAsideReason::uncleared), 0);
        problem.clear();
        const auto asides = guestDiskSetAsides(disk, &problem);
        EXPECT_EQ(problem, "");
        EXPECT_EQ(pathsOf(asides), all);
        EXPECT_EQ(asides[2].reason, GuestDiskSetAsideReason::uncleared);
        EXPECT_TRUE(guestDiskSetAsideSentence(disk).has_value());
        EXPECT_EQ(pelko::testing::fileContents(bundle / first / "note.txt"), "the guest's words");
        if (fs::exists(bundle / "elsewhere.json")) {
            const nlohmann::json elsewhere = {{"entries", nlohmann::json::array({good})}};
            EXPECT_EQ(pelko::testing::fileContents(bundle / "elsewhere.json"), elsewhere.dump());
        }
    }
}

// What an earlier build wrote, the last start's folder alone, is read: said after that start, and
// named with why until the folder is gone.
TEST(GuestDiskSetAsideTest, AnEarlierBuildsRecordIsRead) {
    const std::string aside = ".disk.img.files.set-aside-2026-12-17T09-00-00Z";
    for (const bool untold : {false, true}) {
        SCOPED_TRACE(untold ? "untold" : "uncleared");
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const fs::path bundle = scratch.path().toStdString();
        const fs::path disk = bundle / "disk.img";
        fs::create_directory(bundle / aside);
        nlohmann::json value = {{"folder", aside}};
        if (untold)
            value["reason"] = "untold";
        std::ofstream(guestDiskSetAsideRecord(disk)) << value.dump();
        const auto reason = untold ? GuestDiskSetAsideReason::untold : GuestDiskSetAsideReason::uncleared;
        EXPECT_EQ(guestDiskSetAsides(disk), (std::vector<GuestDiskSetAsideFolder>{{bundle / aside, reason}}));
        const auto sentence = guestDiskSetAsideSentence(disk);
        ASSERT_TRUE(sentence);
        EXPECT_TRUE(sentence->starts_with(untold ? "The record of the state" : "The guest's working copy could not"));
        ASSERT_EQ(writeGuestDiskSetAside(disk, std::nullopt), 0);
        EXPECT_EQ(guestDiskSetAsideSentence(disk), std::nullopt);
        EXPECT_EQ(guestDiskSetAsides(disk), (std::vector<GuestDiskSetAsideFolder>{{bundle / aside, reason}}));
    }
}

}  // namespace
}  // namespace pelko::platform
