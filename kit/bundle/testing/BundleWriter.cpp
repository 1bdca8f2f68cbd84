// Test fixture: one write to a VM bundle made as the applications make it, in a process of its
// own, so that a test can kill it at any point of the write (platform/testing/InterruptedRun).
//   pelko-bundle-writer settings BUNDLE CPUS     saves the stopped VM's settings with that CPU count
//   pelko-bundle-writer icon BUNDLE PICTURE      stores the picture file as the VM's custom icon
// Exit status: 0 written, 1 failed (the sentence on standard error), 2 wrong usage.
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/widgets/IconImage.h"
#include "platform/text/TerminalText.h"

#include <QImage>
#include <QString>

#include <exception>
#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace pelko::kit;

int saveSettings(const fs::path& bundle, const std::string& cpus) {
    const VMStoredConfig config = VMConfigStore(VMFileLayout(bundle)).load();
    VMController(bundle.parent_path())
        .updateVMSettings(bundle, std::stoll(cpus), config.memoryBytes >> 30, config.sharedFolders);
    return 0;
}

int storeIcon(const fs::path& bundle, const std::string& picture) {
    if (IconImage::writePNG(QImage(QString::fromStdString(picture)), VMFileLayout(bundle).customIconURL()))
        return 0;
    std::cerr << "The icon could not be written.\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc == 4 ? argv[1] : "";
    if (command != "settings" && command != "icon") {
        std::cerr << "usage: pelko-bundle-writer settings BUNDLE CPUS | icon BUNDLE PICTURE\n";
        return 2;
    }
    try {
        return command == "settings" ? saveSettings(argv[2], argv[3]) : storeIcon(argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::cerr << pelko::platform::terminalSafeText(error.what()) << "\n";
        return 1;
    }
}
