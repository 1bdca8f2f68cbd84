// The machine-file loaders on real files: each way a file can be wrong gives its sentence.
#include "kit/bundle/MachineFiles.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using pelko::platform::MacHardwareModel;
using pelko::platform::MacMachineIdentifier;
namespace fs = std::filesystem;

namespace {

// The length comes from the array itself, so zero bytes inside the data survive the conversion and
// binary files are written and compared whole.
std::string bytes(const QByteArray& data) {
    return data.toStdString();
}

}  // namespace

// One file path serves all rows, and the row's two optional parts choose the check: an empty
// expectedError means the bytes must load and come back unchanged, missing contents mean
// FileSystemError, anything else means a VMError with exactly that sentence.
TEST(KitMachineFiles, HardwareModelLoadsOrSaysWhyNot) {
    BundleFolder folder;
    const fs::path file = folder.path() / "HardwareModel.bin";
    struct Case {
        const char* what;
        std::optional<std::string> contents;  // none: no file
        std::string expectedError;            // empty: loads
    } cases[] = {
        {"the host's model", bytes(MacHardwareModel::simulated().dataRepresentation()), ""},
        {"an older model", bytes(MacHardwareModel::simulated(1).dataRepresentation()), ""},
        {"a model too new for the host",
         bytes(MacHardwareModel::simulated(MacHardwareModel::hostPlatformVersion() + 1).dataRepresentation()),
         "Hardware model stored at " + file.string() + " is not supported on this host."},
        {"other bytes", "not a model", "Failed to decode hardware model at " + file.string() + "."},
        {"an empty file", "", "Failed to decode hardware model at " + file.string() + "."},
        {"no file", std::nullopt, "read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's file. Without this the "no file" row would find the bytes of
        // "an empty file" and get a decode error instead of a read error.
        fs::remove(file);
        if (c.contents)
            writeText(file, *c.contents);
        // The "no file" row carries the text "read" just to stay out of this branch; that text is
        // not compared with anything.
        if (c.expectedError.empty()) {
            EXPECT_EQ(bytes(loadHardwareModel(file).dataRepresentation()), *c.contents);
        } else if (!c.contents) {
            EXPECT_THROW(loadHardwareModel(file), FileSystemError);
        } else {
            try {
                loadHardwareModel(file);
                // Records the failure without throwing, so the catch below cannot swallow it and
                // the remaining rows still run.
                ADD_FAILURE() << "loaded";
            } catch (const VMError& error) {
                EXPECT_EQ(error.message(), c.expectedError);
            }
        }
    }
}

TEST(KitMachineFiles, MachineIdentifierLoadsOrSaysWhyNot) {
    BundleFolder folder;
    const fs::path file = folder.path() / "MachineIdentifier.bin";
    const MacMachineIdentifier identifier;
    writeText(file, bytes(identifier.dataRepresentation()));
    EXPECT_EQ(loadMachineIdentifier(file), identifier);

    // These bytes are a valid machine file of the other kind, so the loader has to tell the kinds
    // apart and not merely notice damaged data.
    writeText(file, bytes(MacHardwareModel::simulated().dataRepresentation()));
    try {
        loadMachineIdentifier(file);
        ADD_FAILURE() << "a hardware model loaded as a machine identifier";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "Failed to decode machine identifier at " + file.string() + ".");
    }

    fs::remove(file);
    EXPECT_THROW(loadMachineIdentifier(file), FileSystemError);
}
