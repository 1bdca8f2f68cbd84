// Decoding the machine files through the platform's data representations.
#include "kit/bundle/MachineFiles.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMError.h"

namespace pelko::kit {

namespace {

// The files hold a few hundred bytes; anything far larger is not one of them.
constexpr std::size_t kMachineFileSizeLimit = 1 << 20;

QByteArray readBytes(const std::filesystem::path& url) {
    const std::string contents = readFileContents(url, kMachineFileSizeLimit);
    return QByteArray(contents.data(), qsizetype(contents.size()));
}

}  // namespace

platform::MacHardwareModel loadHardwareModel(const std::filesystem::path& url) {
    const auto model = platform::MacHardwareModel::fromDataRepresentation(readBytes(url));
    if (!model)
        throw VMError("Failed to decode hardware model at " + url.string() + ".");
    if (!model->isSupported())
        throw VMError("Hardware model stored at " + url.string() + " is not supported on this host.");
    return *model;
}

platform::MacMachineIdentifier loadMachineIdentifier(const std::filesystem::path& url) {
    const auto identifier = platform::MacMachineIdentifier::fromDataRepresentation(readBytes(url));
    if (!identifier)
        throw VMError("Failed to decode machine identifier at " + url.string() + ".");
    return *identifier;
}

}  // namespace pelko::kit
