#pragma once
// Where every file of one VM bundle lies. Only ensureBundleDirectory and makeSnapshotsDirectory
// touch the disk.

#include <filesystem>
#include <string_view>

namespace pelko::kit {

class VMFileLayout {
public:
    // Kept exactly as given: not standardized, not made absolute.
    explicit VMFileLayout(std::filesystem::path bundleURL) : m_bundleURL(std::move(bundleURL)) {}

    const std::filesystem::path& bundleURL() const { return m_bundleURL; }
    std::filesystem::path configURL() const { return m_bundleURL / "config.json"; }
    std::filesystem::path diskURL() const { return m_bundleURL / "disk.img"; }
    std::filesystem::path hardwareModelURL() const { return m_bundleURL / "HardwareModel.bin"; }
    std::filesystem::path machineIdentifierURL() const { return m_bundleURL / "MachineIdentifier.bin"; }
    std::filesystem::path auxiliaryStorageURL() const { return m_bundleURL / "AuxiliaryStorage.bin"; }
    std::filesystem::path suspendStateURL() const { return m_bundleURL / "suspend.vzvmsave"; }
    std::filesystem::path pidFileURL() const { return m_bundleURL / "quenby.pid"; }
    // What the lock's application-managed holder is doing (VMHolderState).
    std::filesystem::path holderStateURL() const { return m_bundleURL / ".holder-state"; }
    std::filesystem::path customIconURL() const { return m_bundleURL / "icon.png"; }
    std::filesystem::path snapshotsDirectoryURL() const { return m_bundleURL / "Snapshots"; }
    std::filesystem::path helperDirectoryURL() const { return m_bundleURL / "Helper"; }

    // "Helper/<name>.app" with every "/" and ":" of the name replaced by "-".
    std::filesystem::path helperAppURL(std::string_view vmName) const;
    // "slot-icon-<index>.png".
    std::filesystem::path slotIconURL(int index) const;

    // Creates the bundle folder (private to its owner) and its missing parents when nothing
    // exists at its path; FileSystemError on failure.
    void ensureBundleDirectory() const;
    // Creates "Snapshots", private as the bundle is, unless something is at its path already;
    // FileSystemError on failure.
    void makeSnapshotsDirectory() const;

    bool operator==(const VMFileLayout&) const = default;

private:
    std::filesystem::path m_bundleURL;
};

}  // namespace pelko::kit
