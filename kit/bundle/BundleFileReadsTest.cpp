// Every reader of a bundle's files against what may stand in a file's place: a FIFO (which a
// blocking open would wait on for ever), a folder, a link to a file elsewhere, a file far larger
// than its kind. Each is refused at once with a sentence naming the file; nothing is changed.
#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/MachineFiles.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/widgets/IconImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// One kind of bundle file and the function that reads it. The size limit is the largest size
// accepted; it sets both the length of the oversized file and the number expected in the message.
struct Reader {
    const char* kind;
    const char* fileName;
    std::size_t sizeLimit;
    // Throws FileSystemError when the file cannot be read.
    std::function<void(const fs::path& bundle)> read;
};

// One thing put in a file's place. An empty reason means that it depends on the reader's limit and
// is put together in the loop.
struct Intruder {
    const char* name;
    std::function<void(const fs::path& file, std::size_t sizeLimit)> make;
    std::string reason;
};

}  // namespace

// Runs four readers against four intruders, sixteen pairs, each in a fresh library folder so that
// no pair sees what another left.
TEST(BundleFileReads, WhatIsNoRegularFileOfItsKindsSizeIsRefusedAtOnce) {
    const std::vector<Reader> readers = {
        {"record", "config.json", VMConfigStore::fileSizeLimit,
         [](const fs::path& bundle) { VMConfigStore(VMFileLayout(bundle)).load(); }},
        {"hardware model", "HardwareModel.bin", 1 << 20,
         [](const fs::path& bundle) { loadHardwareModel(bundle / "HardwareModel.bin"); }},
        {"machine identifier", "MachineIdentifier.bin", 1 << 20,
         [](const fs::path& bundle) { loadMachineIdentifier(bundle / "MachineIdentifier.bin"); }},
        {"icon", "icon.png", IconImage::fileSizeLimit,
         [](const fs::path& bundle) { IconImage::readFile(bundle / "icon.png"); }},
    };
    const std::vector<Intruder> intruders = {
        {"FIFO", [](const fs::path& file, std::size_t) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"folder", [](const fs::path& file, std::size_t) { fs::create_directory(file); },
         "it is not a regular file"},
        {"link to a readable file elsewhere",
         [](const fs::path& file, std::size_t) {
             // Beside the bundle, outside it: for the icon, "elsewhere-icon.png" in the library
             // folder.
             const fs::path elsewhere =
                 file.parent_path().parent_path() / ("elsewhere-" + file.filename().string());
             // Needs the copy set aside by the test body before make() runs. For the record the
             // link thus leads to a valid one, so the refusal must come from the link itself and
             // not from what it leads to.
             fs::copy_file(file.parent_path() / ".." / "Dev.PelkoVM.original" / file.filename(), elsewhere);
             fs::create_symlink(elsewhere, file);
         },
         "it is a link, and a bundle's files are read only from inside it"},
        {"one byte past the limit",
         [](const fs::path& file, std::size_t limit) {
             // Growing an empty file reaches the size without writing its content. With a limit of
             // 1048576 bytes the file has 1048577, the smallest size that must be refused.
             writeText(file, "");
             fs::resize_file(file, limit + 1);
         },
         ""},
    };
    for (const Reader& reader : readers) {
        for (const Intruder& intruder : intruders) {
            SCOPED_TRACE(std::string(reader.kind) + ", " + intruder.name);
            BundleFolder folder;
            const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
            const fs::path file = bundle / reader.fileName;
            // The file as it was, which a link may lead to from elsewhere.
            fs::create_directory(folder.path() / "Dev.PelkoVM.original");
            // makeBundle writes only "config.json", so the other three kinds get an empty file as
            // their original.
            if (fs::exists(file))
                fs::copy_file(file, folder.path() / "Dev.PelkoVM.original" / reader.fileName);
            else
                writeText(folder.path() / "Dev.PelkoVM.original" / reader.fileName, "");
            // Frees the name, since a FIFO, a folder or a link cannot be made over an existing
            // file. Removing a file that is not there is no error.
            fs::remove(file);
            intruder.make(file, reader.sizeLimit);
            const std::string reason =
                intruder.reason.empty() ? "it is larger than " + std::to_string(reader.sizeLimit) + " bytes"
                                        : intruder.reason;
            // Only FileSystemError is caught; any other exception fails the test. A read that
            // succeeds is recorded as a failure, and the remaining pairs still run.
            try {
                reader.read(bundle);
                ADD_FAILURE() << "read what it should have refused";
            } catch (const FileSystemError& error) {
                // The whole sentence is compared, so a reader that refuses for another reason, or
                // names another path, fails here.
                EXPECT_EQ(std::string(error.what()),
                          "Could not read '" + file.string() + "': " + reason + ".");
            }
        }
    }
}

// Where readFile throws for a FIFO, load and loadIcon give no value instead. The last check shows
// that neither removed or replaced what stood there.
TEST(BundleFileReads, AnIconThatCannotBeReadIsNoIcon) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    ASSERT_EQ(::mkfifo((bundle / "icon.png").c_str(), 0600), 0);
    EXPECT_EQ(IconImage::load(bundle / "icon.png"), std::nullopt);
    EXPECT_EQ(IconImage::loadIcon(bundle / "icon.png"), std::nullopt);
    EXPECT_TRUE(fs::is_fifo(bundle / "icon.png"));
}
