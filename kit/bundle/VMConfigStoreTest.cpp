/*
 * Runs the record store against real bundle folders on disk and checks what a load or a save
 * leaves in "config.json", byte for byte where that matters. A test makes a bundle, calls the
 * store, then reads the file again without the store, so a write that should not have happened
 * shows up. The first tests cover the normal round trip and the refusals; the later ones cover the
 * size cap, a reader running beside a writer, and the clearing of leftovers. Each test has its own
 * BundleFolder, so they share no state and need no order.
 */
#include "kit/bundle/VMConfigStore.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

TEST(VMConfigStore, LoadWritesBackOnlyWhenNormalizingChangedTheRecord) {
    BundleFolder folder;
    auto config = sampleConfig();
    // The old name and an absolute disk path are both things normalizing changes, so this record
    // must be written back by the load.
    config.legacyName = "Dev";
    config.diskPath = (folder.path() / "Dev.PelkoVM/disk.img").string();
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM", config);
    const VMConfigStore store{VMFileLayout(bundle)};

    const VMStoredConfig loaded = store.load();
    EXPECT_EQ(loaded.diskPath, "disk.img");
    EXPECT_FALSE(loaded.legacyName.has_value());
    EXPECT_EQ(loaded.modifiedAt, config.modifiedAt);  // the stamp that was read

    const std::string rewritten = readText(bundle / "config.json");
    EXPECT_EQ(rewritten.find("\"name\""), std::string::npos);
    const auto onDisk = VMStoredConfig::decodeJSON(rewritten);
    // The write-back goes through save, which stamps its own copy: the file becomes newer while
    // the returned record keeps the old stamp.
    EXPECT_GT(onDisk.modifiedAt, config.modifiedAt);
    EXPECT_EQ(onDisk.diskPath, "disk.img");

    // Already normalized: the second load leaves the file as it is.
    writeText(bundle / "config.json", rewritten + "\n");
    // The extra newline is valid JSON but not what save would write, so finding it afterwards
    // proves that the second load wrote nothing.
    EXPECT_EQ(store.load(), onDisk);
    EXPECT_EQ(readText(bundle / "config.json"), rewritten + "\n");
}

TEST(VMConfigStore, SaveStampsAndNormalizesACopy) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    const VMConfigStore store{VMFileLayout(bundle)};
    auto config = sampleConfig();
    config.legacyName = "Dev";
    const auto before = config;
    // Taken before the save, so the stamp must lie between this and the time read afterwards. Both
    // bounds allow equality, as the clock may not move in between.
    const Date start = currentDate();

    store.save(config);
    EXPECT_EQ(config, before);
    const auto saved = VMStoredConfig::decodeJSON(readText(bundle / "config.json"));
    EXPECT_GE(saved.modifiedAt, start);
    EXPECT_LE(saved.modifiedAt, currentDate());
    EXPECT_FALSE(saved.legacyName.has_value());
    // The record is the bundle's only file, so a count of one also rules out a hidden temporary
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle), fs::directory_iterator()),
              1);  // no temporary left
}

TEST(VMConfigStore, SaveKeepsTheFilePermissions) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    // An atomic save puts a new file in the old one's place, so the old mode has to be carried
    // over on purpose; 0640 is unlike the usual default of 0644.
    fs::permissions(bundle / "config.json", fs::perms(0640));
    VMConfigStore{VMFileLayout(bundle)}.save(sampleConfig());
    EXPECT_EQ(fs::status(bundle / "config.json").permissions(), fs::perms(0640));
}

TEST(VMConfigStore, FailuresPassThroughAndLoseNothing) {
    BundleFolder folder;
    // This is valid JSON with text where a number belongs, so the refusal comes from decoding the
    // record and not from parsing the text.
    const std::string broken = "{\"version\": 1, \"cpus\": \"many\"}";
    const fs::path bundle = folder.makeBundleWithText("Broken.PelkoVM", broken);
    const VMConfigStore store{VMFileLayout(bundle)};
    EXPECT_THROW(store.load(), JSONCodingError);
    // Normalizing and writing back come only after a successful decode, so a broken record stays
    // as its owner left it.
    EXPECT_EQ(readText(bundle / "config.json"), broken);

    const VMConfigStore missing{VMFileLayout(folder.path() / "Missing.PelkoVM")};
    try {
        missing.load();
        ADD_FAILURE() << "loaded a missing file";
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("config.json"), std::string::npos);
    }
    // The bundle folder itself is missing here. Save must fail and not create it, or a deleted VM
    // would come back as a folder holding only a record.
    EXPECT_THROW(missing.save(sampleConfig()), FileSystemError);
    EXPECT_FALSE(fs::exists(folder.path() / "Missing.PelkoVM"));
}

// A record that does not decode is refused by a sentence that names its file, and is left as it was.
TEST(VMConfigStore, ARecordThatDoesNotDecodeIsRefusedNamingItsFile) {
    BundleFolder folder;
    const std::string whole = sampleConfig().encodeJSON();
    nlohmann::json manyCPUs = nlohmann::json::parse(whole);
    manyCPUs["cpus"] = "many";
    // One case fails in the JSON parser, the other in the decoder behind it. Both must come out as
    // the same error type, with the file named.
    struct Case {
        const char* what;
        std::string text;
        const char* why;
    } cases[] = {
        {"cut short", whole.substr(0, whole.size() / 2), "the text is not valid JSON: "},
        {"a value of the wrong kind", manyCPUs.dump(), "the value at 'cpus' "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bundle = folder.makeBundleWithText(std::string(c.what) + ".PelkoVM", c.text);
        try {
            VMConfigStore{VMFileLayout(bundle)}.load();
            ADD_FAILURE() << "loaded";
        } catch (const JSONCodingError& error) {
            // Only the start is compared, since what follows is the decoder's detail. The reason
            // begins in lower case because readFile lowers its first letter to continue the
            // sentence.
            const std::string start =
                "Could not decode '" + (bundle / "config.json").string() + "': " + c.why;
            EXPECT_EQ(std::string(error.what()).substr(0, start.size()), start) << error.what();
        }
        EXPECT_EQ(readText(bundle / "config.json"), c.text);
    }
}

namespace {

// A record with `forwards` port forwards and `folders` shared folders whose paths are
// `pathLength` bytes long.
VMStoredConfig recordWith(int forwards, int folders, std::size_t pathLength) {
    VMStoredConfig config = sampleConfig();
    // With the largest count used here, 10000, the last port is 1024 + 9999 = 11023, which still
    // fits 16 bits.
    for (int i = 0; i < forwards; ++i)
        config.portForwards.push_back(
            {QUuid::createUuid(), std::uint16_t(1024 + i), std::uint16_t(1024 + i), i % 2 == 0});
    for (int i = 0; i < folders; ++i) {
        // The index keeps the paths distinct, and the padding brings each to the exact length. The
        // prefix is at most 18 bytes for 200 folders, so resizing to 4095 never cuts the index
        // off.
        std::string path = "/home/someone/" + std::to_string(i) + "/";
        path.resize(pathLength, 'x');
        config.sharedFolders.push_back({QUuid::createUuid(), path, i % 2 == 0});
    }
    return config;
}

}  // namespace

// The cap on a record's size leaves room far beyond any real one: thousands of forwards and
// hundreds of folders with paths of the longest kind are saved and read back. A record past the
// cap, which no reader would accept, is not written, and the file stays as it was.
TEST(VMConfigStore, EveryRecordOfARealSizeIsReadBackAndNoneLargerIsWritten) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    const VMConfigStore store{VMFileLayout(bundle)};

    // By the estimate of 140 bytes a forward, 3000 of them take about 420000 bytes; 200 paths of
    // 4095 bytes take 819000. Both stay below the cap of 1048576, as does the mix.
    for (const VMStoredConfig& large :
         {recordWith(3000, 0, 0), recordWith(0, 200, 4095), recordWith(1000, 100, 4095)}) {
        store.save(large);
        const VMStoredConfig loaded = store.load();
        // The lists are compared, not the whole records, because save gives the stored copy a new
        // stamp.
        EXPECT_EQ(loaded.portForwards, large.portForwards);
        EXPECT_EQ(loaded.sharedFolders, large.sharedFolders);
    }

    const std::string before = readText(bundle / "config.json");
    try {
        // About 10000 times 140 bytes is 1.4 million, well past the cap.
        store.save(recordWith(10000, 0, 0));
        ADD_FAILURE() << "saved a record larger than any reader accepts";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "The VM's record " + (bundle / "config.json").string() +
                                       " would be larger than 1048576 bytes, which no reader accepts; "
                                       "it was not saved.");
    }
    // The size is checked before the file is touched, so the last good record survives the
    // refusal.
    EXPECT_EQ(readText(bundle / "config.json"), before);
}

TEST(VMConfigStore, AReaderNeverSeesAPartialFile) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    const VMConfigStore store{VMFileLayout(bundle)};
    // The big record differs greatly in length from the small one, so a file written in place
    // would show a cut or mixed text to the reader.
    auto big = sampleConfig();
    for (int i = 0; i < 2000; ++i)
        big.portForwards.push_back({QUuid::createUuid(), std::uint16_t(i + 1), 80, true});

    std::atomic<bool> done = false;
    std::atomic<int> reads = 0, failures = 0;
    std::thread reader([&] {
        // Reads the file directly, since a load through the store could write it back and disturb
        // the test. A missing file counts as a failure just like a partial one.
        while (!done) {
            try {
                VMStoredConfig::decodeJSON(readText(bundle / "config.json"));
            } catch (const std::exception&) {
                ++failures;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 50; ++i)
        store.save(i % 2 ? big : sampleConfig());
    // The saves may finish before the thread gets going; waiting for ten reads keeps the test from
    // passing without having looked.
    while (reads < 10)
        std::this_thread::yield();
    // Must be set before the join, as the reader's loop ends on nothing else.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
}

// A load clears what a write or a change cut short left, whatever else the bundle holds beside
// it, and leaves everything else as it is: a person's files, hidden or not, and the disk's working
// folder of a VM that has run.
TEST(VMConfigStore, LoadClearsWhatAWriteOrAChangeCutShortLeft) {
    struct Case {
        const char* what;
        std::vector<std::string> leftovers;  // hidden, made with the bundle, gone after the load
        std::vector<std::string> kept;       // stay
    };
    // The leading dot matters: ".config.json.tmp-0123456789abcdef" is removed, while the same name
    // without the dot stays as a person's file.
    const Case cases[] = {
        {"a write cut short", {".config.json.tmp-0123456789abcdef"}, {}},
        {"an installation cut short", {".install-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11"}, {}},
        {"a write cut short beside a hidden file of a person's own",
         {".icon.png.tmp-fedcba9876543210"},
         {".notes"}},
        {"nothing hidden", {}, {"notes.txt", "config.json.tmp-0123456789abcdef"}},
        {"a revert cut short before its commit", {".revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11"}, {}},
        {"a snapshot cut short", {".snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11/disk.img"}, {}},
        {"a write cut short beside the disk's working folder",
         {".config.json.tmp-0123456789abcdef"},
         {".disk.img.files/extent-0"}},
        {"only the disk's working folder", {}, {".disk.img.files/extent-0", ".disk.img.files/index"}},
    };
    for (const Case& c : cases) {
        BundleFolder folder;
        const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
        for (const std::string& name : c.leftovers) {
            fs::create_directories((bundle / name).parent_path());
            // A cut-short installation or revert is made as an empty folder. The snapshot's entry
            // names a file inside its folder, which the line above has already created.
            if (name.starts_with(".install-temp-") || name.starts_with(".revert-temp-"))
                fs::create_directory(bundle / name);
            else
                writeText(bundle / name, "partial");
        }
        for (const std::string& name : c.kept) {
            fs::create_directories((bundle / name).parent_path());
            writeText(bundle / name, "mine");
        }

        VMConfigStore{VMFileLayout(bundle)}.load();
        for (const std::string& name : c.leftovers)
            EXPECT_FALSE(fs::exists(bundle / name)) << c.what << ": " << name;
        // Comparing the text, not just the presence, also catches a kept file that was emptied or
        // replaced.
        for (const std::string& name : c.kept)
            EXPECT_EQ(readText(bundle / name), "mine") << c.what << ": " << name;
    }
}
