// A settings save and an icon write killed at every change they make to the file system, and made
// on a full small file system: the bundle then holds the old file or the new one, whole; what a
// killed writer left is neither listed nor read, and goes at the next read or write of the bundle.
#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/InterruptedRun.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProcessEnvironment>

#include <fstream>

namespace pelko::kit {
namespace {

namespace fs = std::filesystem;
using pelko::testing::fileContents;
using pelko::testing::InterruptedRunResult;
using pelko::testing::KillPoint;

void writePicture(const fs::path& file, Qt::GlobalColor colour) {
    QImage picture(48, 48, QImage::Format_ARGB32);
    picture.fill(colour);
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
}

std::vector<std::string> hiddenEntries(const fs::path& bundle) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle))
        if (entry.path().filename().string().starts_with("."))
            names.push_back(entry.path().filename().string());
    return names;
}

struct WriteRow {
    const char* name;
    const char* command;  // of the writer program
    const char* file;     // the bundle file it replaces
    // Makes the file's old version where the bundle has none; returns the command's last word.
    std::string (*prepare)(const fs::path& bundle, const fs::path& scratch);
    // What the file says, for telling old from new (a record's save time aside).
    std::string (*meaning)(const fs::path& file);
};

std::string recordMeaning(const fs::path& file) {
    VMStoredConfig config = VMStoredConfig::decodeJSON(fileContents(file));
    config.modifiedAt = {};
    return config.encodeJSON();
}

const WriteRow writeRows[] = {
    {"SettingsSave", "settings", "config.json",
     [](const fs::path&, const fs::path&) { return std::string("6"); }, recordMeaning},
    {"IconWrite", "icon", "icon.png",
     [](const fs::path& bundle, const fs::path& scratch) {
         writePicture(bundle / "icon.png", Qt::red);
         writePicture(scratch / "picture.png", Qt::green);
         return (scratch / "picture.png").string();
     },
     fileContents},
};

class BundleWriteInterrupted : public ::testing::TestWithParam<WriteRow> {
protected:
    InterruptedRunResult runWriter(const std::vector<std::string>& arguments, long long point) {
        std::vector<std::string> environment;
        for (const QString& variable : QProcessEnvironment::systemEnvironment().toStringList())
            environment.push_back(variable.toStdString());
        return pelko::testing::runInterrupted(PELKO_BUNDLE_WRITER, arguments, KillPoint::beforeChange, point,
                                              environment);
    }
    std::vector<std::string> arguments(const fs::path& bundle, const std::string& last) const {
        return {GetParam().command, bundle.string(), last};
    }

    testing::BundleFolder m_folder;
};

TEST_P(BundleWriteInterrupted, KilledAnywhereItLeavesTheOldFileOrTheNewAndNothingHalfMadeStays) {
    const WriteRow& row = GetParam();
    const fs::path bundle = m_folder.makeBundle("Dev.PelkoVM");
    const std::string last = row.prepare(bundle, m_folder.path());
    const fs::path file = bundle / row.file;
    const std::string oldBytes = fileContents(file);
    const std::string before = row.meaning(file);

    const InterruptedRunResult whole = runWriter(arguments(bundle, last), 1LL << 40);
    ASSERT_FALSE(whole.killed);
    ASSERT_EQ(whole.exitCode, 0);
    const std::string after = row.meaning(file);
    ASSERT_NE(after, before);
    ASSERT_GE(whole.changes, 4);

    int asBefore = 0, asAfter = 0, leftBehind = 0;
    for (int point = 0; point < whole.changes; ++point) {
        const std::string where = "killed before change " + std::to_string(point);
        writeFileAtomically(file, oldBytes);
        ASSERT_TRUE(runWriter(arguments(bundle, last), point).killed) << where;
        const std::string now = row.meaning(file);
        if (now == before) {
            ++asBefore;
        } else {
            EXPECT_EQ(now, after) << where;
            ++asAfter;
        }
        if (!hiddenEntries(bundle).empty())
            ++leftBehind;
        // The next use of the bundle takes the leftovers away: the library's read of its
        // records, or the next write of the file.
        if (point % 2 == 0) {
            const auto listed = VMController(m_folder.path()).listVMs();
            ASSERT_EQ(listed.size(), 1u) << where;
            EXPECT_EQ(listed.front().name, "Dev") << where;
        } else {
            writeFileAtomically(file, oldBytes);
        }
        EXPECT_EQ(hiddenEntries(bundle), std::vector<std::string>{}) << where;
    }
    EXPECT_GT(asBefore, 0);
    EXPECT_GT(asAfter, 0);
    EXPECT_GT(leftBehind, 0);
}

TEST_P(BundleWriteInterrupted, OnAFullFileSystemItFailsLeavingTheOldFileAndWorksOnceThereIsRoom) {
    const WriteRow& row = GetParam();
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(4 << 20));
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    const fs::path source = m_folder.makeBundle("Dev.PelkoVM");
    const std::string last = row.prepare(source, m_folder.path());
    const fs::path bundle = volume.root() / "Dev.PelkoVM";
    fs::copy(source, bundle, fs::copy_options::recursive);
    const fs::path file = bundle / row.file;
    const std::string before = row.meaning(file);

    pelko::testing::fillVolume(volume.root(), 0);
    const InterruptedRunResult full = runWriter(arguments(bundle, last), 1LL << 40);
    EXPECT_FALSE(full.killed);
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(row.meaning(file), before);
    EXPECT_EQ(hiddenEntries(bundle), std::vector<std::string>{});

    fs::remove(volume.root() / "filler");
    const InterruptedRunResult roomy = runWriter(arguments(bundle, last), 1LL << 40);
    EXPECT_EQ(roomy.exitCode, 0);
    EXPECT_NE(row.meaning(file), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, BundleWriteInterrupted, ::testing::ValuesIn(writeRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::kit
