/*
 * Moves a VM's settings between its bundle and the edit form, with the CPU, memory and disk
 * figures held as the form's texts. Loading turns stored bytes into whole GiB and sets at most one
 * icon flag; saving reads the texts again, drops blank folders and zero ports and hands the rest
 * to the framework before it touches the record itself. The icon files come last, so a refused or
 * failed store leaves them as they were. The disk text is for display and is never stored.
 */
#include "app/library/EditVMSettings.h"

#include "app/library/SizeFieldText.h"
#include "kit/bundle/FileOperations.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/widgets/IconImage.h"
#include "platform/desktop/Workspace.h"

#include <QUuid>

#include <algorithm>

namespace pelko::app {

namespace fs = std::filesystem;

namespace {

// Shifting right by 30 divides by 2^30 and drops the rest, so 8.5 GiB shows as 8.
constexpr int gibShift = 30;

// An empty string counts as blank too, since the search then finds nothing.
bool isBlankPath(const std::string& path) {
    return path.find_first_not_of(" \t") == std::string::npos;
}

QString pathText(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The picture the choice asks for, or its removal; a picture that does not encode is skipped.
void storeIconFiles(const VMIconChoice& icon, const kit::VMFileLayout& layout) {
    if (icon.hasMode() || !icon.customIconChanged)
        return;
    const fs::path iconFile = layout.customIconURL();
    // The error is dropped so that a file that cannot be deleted does not fail a save whose
    // settings are already stored.
    if (icon.iconRemoved) {
        std::error_code ignored;
        fs::remove(iconFile, ignored);
        platform::Workspace::removeCustomIcon(pathText(layout.bundleURL()));
        return;
    }
    if (!icon.customIcon)
        return;
    const auto png = kit::IconImage::pngData(kit::IconImage::scaledToIconSize(*icon.customIcon));
    if (!png)
        return;
    // The file has to be written first, as the folder's icon is set from its path.
    kit::writeFileAtomically(iconFile, std::string_view(png->constData(), std::size_t(png->size())));
    platform::Workspace::setCustomIcon(pathText(layout.bundleURL()), pathText(iconFile));
}

}  // namespace

EditVMSettings EditVMSettings::load(const fs::path& libraryRoot, const fs::path& bundleURL) {
    const auto record = kit::VMController(libraryRoot).storedConfig(bundleURL);
    EditVMSettings settings;
    settings.cpuCount = QString::number(record.cpus);
    settings.memoryGiB = QString::number(record.memoryBytes >> gibShift);
    settings.diskGiB = QString::number(record.diskBytes >> gibShift);
    // The list wins; the single legacy folder counts only when the list is empty.
    if (!record.sharedFolders.empty())
        settings.sharedFolders = record.sharedFolders;
    else if (record.sharedFolderPath)
        settings.sharedFolders = {
            {QUuid::createUuid(), *record.sharedFolderPath, record.sharedFolderReadOnly}};
    settings.portForwards = record.portForwards;
    settings.networkConfig = record.networkConfig.value_or(kit::NetworkConfig{});
    const fs::path iconFile = kit::VMFileLayout(bundleURL).customIconURL();
    // Any other stored mode leaves all three flags false.
    settings.icon.isDynamicIconMode = record.iconMode == "stack";
    settings.icon.isAppIconMode = record.iconMode == "app";
    settings.icon.isGlassIconMode = record.iconMode == "glass";
    if (fs::exists(iconFile))
        settings.icon.customIcon = kit::IconImage::load(iconFile);
    return settings;
}

EditVMSettings EditVMSettings::uiTestingFixture() {
    EditVMSettings settings;
    settings.cpuCount = "6";
    settings.memoryGiB = "16";
    settings.diskGiB = "128";
    for (const auto& [host, guest] :
         {std::pair<std::uint16_t, std::uint16_t>{8080, 80}, {3000, 3000}, {5432, 5432}})
        settings.portForwards.push_back({QUuid::createUuid(), host, guest, true});
    settings.sharedFolders = {{QUuid::createUuid(), "/Users/tovin/Projects", true},
                              {QUuid::createUuid(), "/Users/tovin/shared-data", false}};
    return settings;
}

void EditVMSettings::save(const fs::path& libraryRoot, const fs::path& bundleURL) const {
    std::vector<kit::SharedFolderConfig> folders;
    std::copy_if(sharedFolders.begin(), sharedFolders.end(), std::back_inserter(folders),
                 [](const kit::SharedFolderConfig& folder) { return !isBlankPath(folder.path); });
    std::vector<kit::PortForwardConfig> forwards;
    std::copy_if(portForwards.begin(), portForwards.end(), std::back_inserter(forwards),
                 [](const kit::PortForwardConfig& forward) {
                     // Only the ports decide; a disabled forward is passed on.
                     return forward.hostPort != 0 && forward.guestPort != 0;
                 });
    kit::VMController(libraryRoot)
        .updateVMSettings(bundleURL, readSignedSize(cpuCount).value_or(4),
                          readUnsignedSize(memoryGiB).value_or(8), folders, forwards);

    const kit::VMFileLayout layout(bundleURL);
    const kit::VMConfigStore store(layout);
    // Read after the framework's update, since saving a record read earlier would put the old CPU,
    // memory, folders and forwards back.
    auto record = store.load();
    record.iconMode = icon.iconMode();
    record.networkConfig = networkConfig;
    store.save(record);
    storeIconFiles(icon, layout);
}

}  // namespace pelko::app
