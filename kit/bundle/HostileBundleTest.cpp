// A bundle from someone else, with one entry planted in it or beside it, put through every command
// that touches bundles: afterwards every file outside the bundle is byte for byte as it was, and
// the bundle's own disk and record are as they were (or as the command makes them), or the
// command refused with a sentence. Planted links never lead a clean-up, a staged change, a
// snapshot or a clone to a file elsewhere.
#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMSessionTestSupport.h"
#include "kit/bundle/WindowlessVMSession.h"
#include "platform/files/FileCopier.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

namespace pelko::kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeText;

constexpr const char* uuid = "0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11";

// The file's size and a hash of each block that holds a byte other than nought, with its place:
// equal exactly when the bytes are, however the file system lays out its data and holes (a block
// of noughts counts as a hole, as a reader sees it), without reading the holes of a sparse disk.
std::string fileFingerprint(const fs::path& file) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0)
        return "<unreadable>";
    constexpr off_t block = 4096;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::string buffer(1 << 20, '\0');
    // Where the blocks not yet hashed start: a block that two data regions share is hashed once.
    off_t next = 0;
    for (off_t data = 0; (data = ::lseek(fd.get(), data, SEEK_DATA)) >= 0;) {
        const off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
        // Whole blocks: what lies past the hole's start in its block reads as noughts.
        const off_t end = (hole + block - 1) / block * block;
        for (off_t at = std::max(next, data / block * block); at < end;) {
            const ssize_t count =
                ::pread(fd.get(), buffer.data(), std::min<off_t>(end - at, off_t(buffer.size())), at);
            if (count < 0)
                return "<unreadable>";
            if (count == 0)
                break;
            for (ssize_t start = 0; start < count; start += block) {
                const std::string_view piece(buffer.data() + start, std::min<ssize_t>(block, count - start));
                if (piece.find_first_not_of('\0') == std::string_view::npos)
                    continue;
                hash.addData(QByteArray::number(qint64(at + start)));
                hash.addData(QByteArrayView(piece.data(), qsizetype(piece.size())));
            }
            at += count;
        }
        next = end;
        data = hole;
    }
    return std::to_string(status.st_size) + " " + hash.result().toHex().toStdString();
}

// Every entry below `root`: its kind, mode and contents; links by their target, never followed.
std::map<std::string, std::string> treeFingerprint(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        const std::string mode = std::to_string(status.st_mode) + " ";
        if (S_ISLNK(status.st_mode))
            tree[name] = mode + fs::read_symlink(it->path()).string();
        else if (S_ISREG(status.st_mode))
            tree[name] = mode + fileFingerprint(it->path());
        else
            tree[name] = mode;
    }
    return tree;
}

// What a bundle's disk or record is: a link by its target, a regular file of its own by its
// bytes (a record by what it says of the machine, its save time aside; one larger than any reader
// takes by its bytes too, since decoding its megabytes for every command made the test slow).
std::string entryMeaning(const fs::path& path, bool isRecord) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return "<none>";
    if (S_ISLNK(status.st_mode))
        return "link to " + fs::read_symlink(path).string();
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1)
        return "<not a file of its own>";
    if (!isRecord || std::uint64_t(status.st_size) > VMConfigStore::fileSizeLimit)
        return fileFingerprint(path);
    try {
        VMStoredConfig config = VMStoredConfig::decodeJSON(testing::readText(path));
        return "record of " + std::to_string(config.cpus) + " CPUs, " + std::to_string(config.memoryBytes) +
               " bytes, " + config.macAddress.value_or("no address");
    } catch (const std::exception&) {
        return "<unreadable record>";
    }
}

struct Scene {
    fs::path library;  // holds the bundle
    fs::path bundle;   // "<library>/P.PelkoVM"
    fs::path outside;  // someone's files, which nothing may change
};

void makeFIFO(const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A folder in which a change of the program's own kind was cut short.
fs::path changeFolder(const Scene& s, const char* prefix) {
    const fs::path folder = s.bundle / (std::string(prefix) + uuid);
    fs::create_directories(folder);
    return folder;
}

// A saved state of the bundle's machine whose queue of files for the host names a file on the
// shared folder "folder" (someone's, beside the library), made once for the suite.
std::string savedStateQueuingOnTheShare;

struct PlantRow {
    const char* name;
    std::function<void(const Scene&)> plant;
    // The planted entry, relative to the library folder; a reader of the bundle ("status",
    // "list", the library's listing, "start") removes it when `readersRemove`.
    const char* entry;
    bool readersRemove;
    // Whether the bundle's status can be read with the entry planted: then so it can after every
    // command, as no command leaves a bundle where none works.
    bool statusReadable = true;
    // The entry holds folders nested deeper than any path (deepName, deepLevels): a reader leaves
    // it as it stands rather than walk it.
    bool nestedTooDeep = false;
};

// 25 folders with names of 200 bytes: 5,024 bytes of path, deeper than any path can name.
const std::string deepName(200, 'n');
constexpr int deepLevels = 25;

void plantDeepChain(const fs::path& folder) {
    fs::create_directories(folder);
    ASSERT_TRUE(pelko::testing::makeFolderChain(folder, deepLevels, deepName));
}

const PlantRow plantRows[] = {
    // A staged change of someone else's making.
    {"RevertStagedLinkedToAFolderOutside",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".revert-temp-");
         writeText(f / "committed", "");
         fs::create_directory_symlink(s.outside / "folder", f / "staged");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertDiskLinkedOutsideWithoutMarker",
     [](const Scene& s) {
         fs::create_symlink(s.outside / "other.img", changeFolder(s, ".revert-temp-") / "disk.img");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertCommittedStagedDiskLinkedOutside",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".revert-temp-");
         writeText(f / "committed", "");
         fs::create_directory(f / "staged");
         fs::create_symlink(s.outside / "other.img", f / "staged/disk.img");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertCommittedStagedRecordLinkedOutside",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".revert-temp-");
         writeText(f / "committed", "");
         fs::create_directory(f / "staged");
         fs::create_symlink(s.outside / "folder/config.json", f / "staged/config.json");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertCommittedStagedFIFO",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".revert-temp-");
         writeText(f / "committed", "");
         fs::create_directory(f / "staged");
         makeFIFO(f / "staged/disk.img");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertCommittedStagedHoldsALinkBesideItsFiles",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".revert-temp-");
         writeText(f / "committed", "");
         fs::create_directory(f / "staged");
         platform::copyItem(s.bundle / "config.json", f / "staged/config.json");
         fs::create_directory_symlink(s.outside / "folder", f / "staged/extra");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertMarkerLinkedOutside",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".revert-temp-");
         fs::create_symlink(s.outside / "file", f / "committed");
         fs::create_directory(f / "staged");
         platform::copyItem(s.bundle / "config.json", f / "staged/config.json");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertFolderIsALinkOutside",
     [](const Scene& s) {
         fs::create_directory_symlink(s.outside / "folder", s.bundle / (std::string(".revert-temp-") + uuid));
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"RevertSetAsideOriginalsAreSecondNamesOfFilesOutside",
     [](const Scene& s) {
         fs::create_hard_link(s.outside / "other.img", changeFolder(s, ".revert-temp-") / "disk.img");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"InstallCommittedStagedDiskLinkedOutside",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".install-temp-");
         writeText(f / "committed", "");
         fs::create_directory(f / "staged");
         fs::create_symlink(s.outside / "other.img", f / "staged/disk.img");
     },
     "P.PelkoVM/.install-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"InstallStagedLinkedToAFolderOutsideWithoutMarker",
     [](const Scene& s) {
         fs::create_directory_symlink(s.outside / "folder", changeFolder(s, ".install-temp-") / "staged");
     },
     "P.PelkoVM/.install-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"InstallStagedHugeSparseDiskWithoutMarker",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".install-temp-");
         fs::create_directory(f / "staged");
         std::ofstream(f / "staged/disk.img").close();
         fs::resize_file(f / "staged/disk.img", 1ULL << 40);
     },
     "P.PelkoVM/.install-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    // The program's own leftovers, with and without the marker: finished as before.
    {"OwnRevertCommitted",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".revert-temp-");
         fs::create_directory(f / "staged");
         for (const char* file : {"config.json", "disk.img", "HardwareModel.bin", "MachineIdentifier.bin",
                                  "AuxiliaryStorage.bin"})
             platform::copyItem(s.bundle / file, f / "staged" / file);
         writeText(f / "committed", "");
     },
     "P.PelkoVM/.revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"OwnInstallWithoutMarker",
     [](const Scene& s) {
         const fs::path f = changeFolder(s, ".install-temp-");
         fs::create_directory(f / "staged");
         platform::copyItem(s.bundle / "disk.img", f / "staged/disk.img");
         writeText(f / "staged/.config.json.tmp-0123456789abcdef", "{");
     },
     "P.PelkoVM/.install-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"OwnSnapshotCreationCutShort",
     [](const Scene& s) {
         const fs::path f = s.bundle / (std::string(".snapshot-temp-") + uuid);
         fs::create_directory(f);
         platform::copyItem(s.bundle / "disk.img", f / "disk.img");
     },
     "P.PelkoVM/.snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"OwnCloneCutShort",
     [](const Scene& s) {
         const fs::path f = s.library / (std::string(".clone-temp-") + uuid);
         fs::create_directories(f / "Snapshots");
         platform::copyItem(s.bundle / "disk.img", f / "disk.img");
     },
     ".clone-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"OwnWriteCutShort",
     [](const Scene& s) { writeText(s.bundle / ".config.json.tmp-0123456789abcdef", "{\"cpus\""); },
     "P.PelkoVM/.config.json.tmp-0123456789abcdef", true},
    // Leftovers' names on what the program never makes there.
    {"WriteTemporaryLinkedOutside",
     [](const Scene& s) {
         fs::create_symlink(s.outside / "file", s.bundle / ".config.json.tmp-0123456789abcdef");
     },
     "P.PelkoVM/.config.json.tmp-0123456789abcdef", true},
    {"WriteTemporaryFIFO", [](const Scene& s) { makeFIFO(s.bundle / ".disk.img.tmp-0123456789abcdef"); },
     "P.PelkoVM/.disk.img.tmp-0123456789abcdef", true},
    {"WriteTemporaryFolderHoldingALinkOutside",
     [](const Scene& s) {
         fs::create_directory(s.bundle / ".config.json.tmp-0123456789abcdef");
         fs::create_directory_symlink(s.outside / "folder",
                                      s.bundle / ".config.json.tmp-0123456789abcdef/in");
     },
     "P.PelkoVM/.config.json.tmp-0123456789abcdef", true},
    {"SnapshotLeftoverLinkedToAFolderOutside",
     [](const Scene& s) {
         fs::create_directory_symlink(s.outside / "folder",
                                      s.bundle / (std::string(".snapshot-temp-") + uuid));
     },
     "P.PelkoVM/.snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"SnapshotLeftoverHoldingALinkOutside",
     [](const Scene& s) {
         const fs::path f = s.bundle / (std::string(".snapshot-temp-") + uuid);
         fs::create_directory(f);
         fs::create_directory_symlink(s.outside / "folder", f / "disk.img");
     },
     "P.PelkoVM/.snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"SnapshotLeftoverNestedDeeperThanAnyPath",
     [](const Scene& s) { plantDeepChain(s.bundle / (std::string(".snapshot-temp-") + uuid)); },
     "P.PelkoVM/.snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", false, true, true},
    {"CloneLeftoverNestedDeeperThanAnyPath",
     [](const Scene& s) { plantDeepChain(s.library / (std::string(".clone-temp-") + uuid)); },
     ".clone-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", false, true, true},
    // Only the snapshot commands look in "Snapshots", where older versions left these.
    {"OlderSnapshotLeftoverLinkedToAFolderOutside",
     [](const Scene& s) {
         fs::create_directory_symlink(s.outside / "folder",
                                      s.bundle / (std::string("Snapshots/.snapshot-temp-") + uuid));
     },
     "P.PelkoVM/Snapshots/.snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", false},
    {"CloneLeftoverLinkedToAFolderOutside",
     [](const Scene& s) {
         fs::create_directory_symlink(s.outside / "folder", s.library / (std::string(".clone-temp-") + uuid));
     },
     ".clone-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    {"CloneLeftoverHoldingLinksOutside",
     [](const Scene& s) {
         const fs::path f = s.library / (std::string(".clone-temp-") + uuid);
         fs::create_directory(f);
         fs::create_symlink(s.outside / "other.img", f / "disk.img");
         fs::create_directory_symlink(s.outside / "folder", f / "Snapshots");
     },
     ".clone-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11", true},
    // The files a machine runs on, linked out of the bundle: a start refuses them, and nothing
    // else writes through them.
    {"RecordLinkedOutside",
     [](const Scene& s) {
         fs::remove(s.bundle / "config.json");
         fs::create_symlink(s.outside / "folder/config.json", s.bundle / "config.json");
     },
     "P.PelkoVM/config.json", false, false},
    {"DiskLinkedOutside",
     [](const Scene& s) {
         fs::remove(s.bundle / "disk.img");
         fs::create_symlink(s.outside / "other.img", s.bundle / "disk.img");
     },
     "P.PelkoVM/disk.img", false},
    {"AuxiliaryStorageLinkedOutside",
     [](const Scene& s) {
         fs::remove(s.bundle / "AuxiliaryStorage.bin");
         fs::create_symlink(s.outside / "file", s.bundle / "AuxiliaryStorage.bin");
     },
     "P.PelkoVM/AuxiliaryStorage.bin", false},
    // A damaged bundle: folders where the disk and a machine file should be. A revert puts the
    // snapshot's files in their place, as asked.
    {"DiskIsAFolder",
     [](const Scene& s) {
         fs::remove(s.bundle / "disk.img");
         fs::create_directories(s.bundle / "disk.img/inner");
         writeText(s.bundle / "disk.img/inner/file", "not a disk");
     },
     "P.PelkoVM/disk.img", false},
    {"AuxiliaryStorageIsAFolder",
     [](const Scene& s) {
         fs::remove(s.bundle / "AuxiliaryStorage.bin");
         fs::create_directory(s.bundle / "AuxiliaryStorage.bin");
         fs::create_directory_symlink(s.outside / "folder", s.bundle / "AuxiliaryStorage.bin/in");
     },
     "P.PelkoVM/AuxiliaryStorage.bin", false},
    {"SavedStateLinkedOutside",
     [](const Scene& s) { fs::create_symlink(s.outside / "file", s.bundle / "suspend.vzvmsave"); },
     "P.PelkoVM/suspend.vzvmsave", false},
    // Resumed with "folder" shared read-only, the saved bytes of the queued file go nowhere.
    {"SavedStateQueuesAFileOnAReadOnlyShare",
     [](const Scene& s) { writeText(s.bundle / "suspend.vzvmsave", savedStateQueuingOnTheShare); },
     "P.PelkoVM/suspend.vzvmsave", false},
    {"DiskWorkingCopyLinkedToAFolderOutside",
     [](const Scene& s) { fs::create_directory_symlink(s.outside / "folder", s.bundle / ".disk.img.files"); },
     "P.PelkoVM/.disk.img.files", false},
    // The guest's disk and its working copy of someone else's making: a start follows no link
    // they hold and writes through none.
    {"DiskIndexLinksUsersAndVolumesToAFolderOutside",
     [](const Scene& s) {
         platform::testing::GuestDiskState(2)
             .link("Users", (s.outside / "folder").string())
             .link("Volumes", (s.outside / "folder").string())
             .writeTo(s.bundle / "disk.img");
     },
     "P.PelkoVM/disk.img", false},
    {"OlderDiskLinkToAFileOutsideThenAFolderOfItsName",
     [](const Scene& s) {
         platform::testing::GuestDiskState(1)
             .link("x", "../../../outside/file")
             .folder("x", 04777)
             .writeTo(s.bundle / "disk.img");
     },
     "P.PelkoVM/disk.img", false},
    {"DiskWorkingCopyFileIsASecondNameOfAFileOutside",
     [](const Scene& s) {
         platform::testing::GuestDiskState(2)
             .file("notes.txt", "the guest's notes")
             .writeTo(s.bundle / "disk.img");
         fs::create_directory(s.bundle / ".disk.img.files");
         fs::create_hard_link(s.outside / "file", s.bundle / ".disk.img.files/notes.txt");
     },
     "P.PelkoVM/.disk.img.files", false},
    // A working copy no disk made, deeper than any path: a start goes only as deep as a path and
    // clears it from the deepest folder it reached.
    {"DiskWorkingCopyNestedDeeperThanAnyPath",
     [](const Scene& s) { plantDeepChain(s.bundle / ".disk.img.files"); }, "P.PelkoVM/.disk.img.files", false},
    {"HelperLinkedToAFolderOutside",
     [](const Scene& s) { fs::create_directory_symlink(s.outside / "folder", s.bundle / "Helper"); },
     "P.PelkoVM/Helper", false},
    // Snapshots of someone else's making.
    {"SnapshotsFolderLinkedOutside",
     [](const Scene& s) {
         fs::remove_all(s.bundle / "Snapshots");
         fs::create_directory_symlink(s.outside / "snapshots", s.bundle / "Snapshots");
     },
     "P.PelkoVM/Snapshots", false},
    {"SnapshotLinkedToAFolderOutside",
     [](const Scene& s) {
         fs::remove_all(s.bundle / "Snapshots/s");
         fs::create_directory_symlink(s.outside / "snapshots/s", s.bundle / "Snapshots/s");
     },
     "P.PelkoVM/Snapshots/s", false},
    {"SnapshotDiskLinkedOutside",
     [](const Scene& s) {
         fs::remove(s.bundle / "Snapshots/s/disk.img");
         fs::create_symlink(s.outside / "other.img", s.bundle / "Snapshots/s/disk.img");
     },
     "P.PelkoVM/Snapshots/s/disk.img", false},
    // Records far larger than any real one, which a reader refuses before reading them.
    {"RecordLargerThanAnyRecord",
     [](const Scene& s) {
         const VMStoredConfig own = VMStoredConfig::decodeJSON(testing::readText(s.bundle / "config.json"));
         writeText(s.bundle / "config.json", testing::paddedRecordText(own, 2 << 20));
     },
     "P.PelkoVM/config.json", false, false},
    {"SnapshotRecordLargerThanAnyRecord",
     [](const Scene& s) {
         const VMStoredConfig other =
             VMStoredConfig::decodeJSON(testing::readText(s.outside / "folder/config.json"));
         writeText(s.bundle / "Snapshots/s/config.json", testing::paddedRecordText(other, 2 << 20));
     },
     "P.PelkoVM/Snapshots/s/config.json", false},
    {"SnapshotRecordIsAFIFO",
     [](const Scene& s) {
         fs::remove(s.bundle / "Snapshots/s/config.json");
         makeFIFO(s.bundle / "Snapshots/s/config.json");
     },
     "P.PelkoVM/Snapshots/s/config.json", false},
};

struct CommandRow {
    const char* name;
    std::function<void(const VMController&, const Scene&)> run;
    bool isReader;
    // The disk as the command leaves it may differ (the guest or the installer writes it).
    bool writesDisk;
    // Run where the file system can clone, when the machine can make such a volume.
    bool clones = false;
};

// The folder "folder" beside the library, shared read-only for one run.
RuntimeSharedFolderOverride readOnlyShare(const Scene& s) {
    return {(s.outside / "folder").string(), true};
}

// Starts the bundle's machine (or resumes it from its saved state) headless, then stops it.
void runAndStop(const VMController& controller, const fs::path& bundle, bool resume,
                const std::optional<RuntimeSharedFolderOverride>& share) {
    const auto session = controller.makeWindowlessSession(bundle, true, share);
    std::optional<platform::Result<void>> started;
    const auto done = [&](auto result) { started = result; };
    resume ? session->resume(done) : session->start(done);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return started.has_value(); }, 60s));
    if (!started->ok())
        throw VMError(started->errorMessage());
    bool stopped = false;
    session->requestStop(true, [&](auto) { stopped = true; });
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return stopped; }, 60s));
}

void startAndStop(const VMController& controller, const Scene& s) {
    runAndStop(controller, s.bundle, false, std::nullopt);
}

const CommandRow commandRows[] = {
    {"List", [](const VMController& c, const Scene& s) { c.listVMsIn(s.library); }, true, false},
    {"LibraryListing", [](const VMController& c, const Scene& s) { c.listVMsAt({s.bundle}); }, true, false},
    // A report is printed at once and leaves what takes room for the next change.
    {"Status",
     [](const VMController& c, const Scene& s) {
         std::ostringstream out;
         c.status(s.bundle, out);
     },
     false, false},
    {"Start", startAndStop, true, true},
    {"ResumeWithAReadOnlyShare",
     [](const VMController& c, const Scene& s) { runAndStop(c, s.bundle, true, readOnlyShare(s)); }, true,
     true},
    {"SnapshotCreate",
     [](const VMController& c, const Scene& s) {
         std::ostringstream out;
         c.snapshot(s.bundle, "create", "t", out);
     },
     false, false},
    {"SnapshotRevert",
     [](const VMController& c, const Scene& s) {
         std::ostringstream out;
         c.snapshot(s.bundle, "revert", "s", out);
     },
     false, false},
    {"SnapshotDelete",
     [](const VMController& c, const Scene& s) {
         std::ostringstream out;
         c.snapshot(s.bundle, "delete", "s", out);
     },
     false, false},
    {"Clone", [](const VMController& c, const Scene& s) { c.cloneVM(s.bundle, "Q"); }, false, false, true},
    {"Rename", [](const VMController& c, const Scene& s) { c.renameVM(s.bundle, "R"); }, false, false},
    {"Install",
     [](const VMController& c, const Scene& s) {
         std::ostringstream out;
         c.installVM(s.bundle, out);
     },
     false, true},
    {"SettingsSave",
     [](const VMController& c, const Scene& s) {
         const VMStoredConfig config = c.storedConfig(s.bundle);
         c.updateVMSettings(s.bundle, config.cpus, config.memoryBytes >> 30,
                            std::vector<SharedFolderConfig>{});
     },
     false, false},
    {"Trash", [](const VMController& c, const Scene& s) { c.moveVMToTrash(s.bundle); }, false, false},
};

// Someone's files beside the library: a folder with a record and a disk of another VM, a file,
// a bootable disk, and a snapshot.
void makeOutside(const fs::path& outside, const fs::path& vm) {
    fs::create_directories(outside / "folder");
    fs::create_directories(outside / "snapshots");
    VMStoredConfig other = VMStoredConfig::decodeJSON(testing::readText(vm / "config.json"));
    other.cpus += 1;
    other.macAddress = "02:00:00:00:00:01";
    writeText(outside / "folder/config.json", other.encodeJSON());
    writeText(outside / "folder/disk.img", "someone's disk");
    writeText(outside / "file", "someone's file");
    // Another VM's disk and snapshot, which differ from the bundle's own.
    platform::copyItem(vm / "disk.img", outside / "other.img");
    std::fstream disk(outside / "other.img", std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(std::streamoff(fs::file_size(outside / "other.img") - 4096));
    disk << "someone else's data";
    disk.close();
    platform::copyItem(vm / "Snapshots/s", outside / "snapshots/s");
    fs::remove(outside / "snapshots/s/config.json");
    fs::remove(outside / "snapshots/s/disk.img");
    writeText(outside / "snapshots/s/config.json", other.encodeJSON());
    platform::copyItem(outside / "other.img", outside / "snapshots/s/disk.img");
}

// An installed VM with one snapshot "s", made once; each command starts from a copy of it.
class HostileBundle : public ::testing::TestWithParam<PlantRow> {
protected:
    static void SetUpTestSuite() {
        s_library = std::make_unique<testing::InstalledVMLibrary>();
        s_template = s_library->makeInstalledVM("P");
        std::ostringstream out;
        s_library->controller().snapshot(s_template, "create", "s", out);
        makeSavedStateQueuingOnTheShare();
    }
    // Suspends a copy of the template, then names the file on the share in its saved queue.
    static void makeSavedStateQueuingOnTheShare() {
        QTemporaryDir directory;
        const fs::path root = directory.path().toStdString();
        const Scene scene{root / "VMs", root / "VMs/P.PelkoVM", root / "outside"};
        fs::create_directories(scene.library);
        fs::create_directories(scene.outside / "folder");
        platform::copyItem(s_template, scene.bundle);
        const pelko::testing::ScopedEnvironment dataHome("XDG_DATA_HOME", (root / "data").string());
        const auto session =
            VMController(scene.library).makeWindowlessSession(scene.bundle, true, readOnlyShare(scene));
        std::optional<platform::Result<void>> started;
        session->start([&](auto result) { started = result; });
        ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return started.has_value(); }, 60s));
        ASSERT_TRUE(started->ok()) << started->errorMessage();
        std::optional<platform::Result<void>> suspended;
        session->suspend([&](auto result) { suspended = result; });
        ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return suspended.has_value(); }, 60s));
        ASSERT_TRUE(suspended->ok()) << suspended->errorMessage();

        // The guest's save: a header line, its state as a JSON line, then the state's byte strings.
        std::ifstream in(scene.bundle / "suspend.vzvmsave", std::ios::binary);
        std::string header;
        std::string stateLine;
        std::getline(in, header);
        std::getline(in, stateLine);
        const std::string blobs{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        nlohmann::json state = nlohmann::json::parse(stateLine);
        const std::string bytes = "the saved state's bytes";
        state["guest"]["fileQueue"] = nlohmann::json::array(
            {{{"path", "/Volumes/My Shared Files/folder/config.json"}, {"blob", state.at("blobs").size()}}});
        state["blobs"].push_back(bytes.size());
        savedStateQueuingOnTheShare = header + "\n" + state.dump() + "\n" + blobs + bytes;
    }
    static void TearDownTestSuite() {
        s_library.reset();
        s_volume.reset();
    }
    // Where a clone can go through; a temporary folder where none can be made.
    static fs::path temporaryFolder(bool clones) {
        if (!clones)
            return fs::temp_directory_path();
        if (!s_volume)
            s_volume = std::make_unique<pelko::testing::TestVolume>(pelko::testing::TestVolume::copyOnWrite());
        return s_volume->isMounted() ? s_volume->root() : fs::temp_directory_path();
    }

    static inline std::unique_ptr<testing::InstalledVMLibrary> s_library;
    static inline std::unique_ptr<pelko::testing::TestVolume> s_volume;
    static inline fs::path s_template;
};

TEST_P(HostileBundle, NothingOutsideChangesAndTheBundlesDiskAndRecordStayItsOwn) {
    const PlantRow& plant = GetParam();
    for (const CommandRow& command : commandRows) {
        SCOPED_TRACE(command.name);
        QTemporaryDir directory(
            QString::fromStdString((temporaryFolder(command.clones) / "hostile-XXXXXX").string()));
        ASSERT_TRUE(directory.isValid());
        const fs::path root = directory.path().toStdString();
        const Scene scene{root / "VMs", root / "VMs/P.PelkoVM", root / "outside"};
        fs::create_directories(scene.library);
        platform::copyItem(s_template, scene.bundle);
        makeOutside(scene.outside, s_template);
        const std::string disk = entryMeaning(scene.bundle / "disk.img", false);
        const std::string record = entryMeaning(scene.bundle / "config.json", true);
        plant.plant(scene);
        const std::string plantedDisk = entryMeaning(scene.bundle / "disk.img", false);
        const std::string plantedRecord = entryMeaning(scene.bundle / "config.json", true);
        const auto outside = treeFingerprint(scene.outside);

        const pelko::testing::ScopedEnvironment dataHome("XDG_DATA_HOME", (root / "data").string());
        try {
            command.run(VMController(scene.library), scene);
        } catch (const VMError& refusal) {
            EXPECT_TRUE(refusal.message().ends_with(".")) << refusal.message();
        } catch (const FileSystemError& refusal) {
            EXPECT_TRUE(std::string(refusal.what()).ends_with(".")) << refusal.what();
        }

        EXPECT_EQ(treeFingerprint(scene.outside), outside);
        // Where the command left the bundle: renamed, or in the trash.
        fs::path bundle = scene.bundle;
        for (const fs::path& moved : {scene.library / "R.PelkoVM", root / "data/Trash/files/P.PelkoVM"})
            if (!fs::exists(bundle) && fs::exists(moved))
                bundle = moved;
        const std::string diskNow = entryMeaning(bundle / "disk.img", false);
        if (diskNow != plantedDisk) {
            if (command.writesDisk) {
                EXPECT_FALSE(diskNow.starts_with("<") || diskNow.starts_with("link")) << diskNow;
            } else {
                EXPECT_EQ(diskNow, disk);
            }
        }
        const std::string recordNow = entryMeaning(bundle / "config.json", true);
        if (recordNow != plantedRecord) {
            EXPECT_EQ(recordNow, record);
        }
        if (command.isReader && plant.readersRemove) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(scene.library / plant.entry))) << plant.entry;
        }
        if (command.isReader && plant.nestedTooDeep) {
            EXPECT_EQ(pelko::testing::folderChainLength(scene.library / plant.entry, deepName), deepLevels)
                << plant.entry;
        }
        if (plant.statusReadable) {
            std::ostringstream status;
            try {
                VMController(bundle.parent_path()).status(bundle, status);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "no status after the command: " << error.what();
            }
        }
        // Wherever the command left the chain, cut so that the temporary folder can go by path.
        const std::string inBundle = fs::path(plant.entry).lexically_relative("P.PelkoVM").string();
        for (const fs::path& at : {scene.library / plant.entry, bundle / inBundle})
            pelko::testing::cutFolderChain(at, deepName);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileBundle, ::testing::ValuesIn(plantRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::kit
