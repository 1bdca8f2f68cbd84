// The record of a working copy set aside speaks only of a set-aside working copy of its own disk,
// in the disk's own folder: one of someone else's making names nothing else, nor anything through
// a link.
#include "platform/guestdisk/GuestDiskSetAside.h"

#include "platform/guestdisk/GuestDiskRecord.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace pelko::platform
