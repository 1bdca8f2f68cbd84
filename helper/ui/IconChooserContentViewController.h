#pragma once
// The "VM Icon" popover: the Dock icon's mode (Generic, or drawn live from the guest's front
// application as Glass, App or Stack) or a fixed picture (ten presets, or the user's own, dropped
// on a tile or picked from a file). It reads the bundle to show the current choice, keeps the
// user's pictures as "slot-icon-<i>.png" files in the bundle, and reports every choice through
// `onSelect`; storing the choice is the helper controller's.

#include "helper/ui/PopoverContent.h"
#include "kit/widgets/VMIconPresets.h"
#include "platform/widgets/OpenPanel.h"

#include <QImage>
#include <QObject>
#include <QPointer>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::helper {

class BundleConfigWriter;
class TileButton;

class IconChooserContentViewController : public QObject, public PopoverContent {
    Q_OBJECT

public:
    // (mode, picture): (nothing, nothing) for Generic, ("glass" | "app" | "stack", nothing) for a
    // live mode, (nothing, the picture) for a picture.
    using SelectHandler =
        std::function<void(const std::optional<QString>& mode, const std::optional<QImage>& image)>;

    struct ModeTile {
        const char* title;
        const char* symbolName;
        int tag;
    };
    static constexpr std::array<ModeTile, 4> modeTiles{{{"Generic", "desktopcomputer", 0},
                                                        {"Glass", "rectangle.on.rectangle.square", 4},
                                                        {"App", "app", 1},
                                                        {"Stack", "sparkles.rectangle.stack", 2}}};
    static constexpr const auto& presetIcons = kit::allPresetIcons;
    static constexpr int slotCount = 12;
    static constexpr int tileSize = 60;
    static constexpr int popoverWidth = 296;

    // The bundle is the writer's; its configuration is read through the writer, which is the one
    // that writes it in this process. `pickImage` asks the user for a picture file.
    explicit IconChooserContentViewController(std::shared_ptr<const BundleConfigWriter> configWriter,
                                              platform::OpenPanel pickImage = platform::systemOpenPanel());
    ~IconChooserContentViewController() override;

    void setOnSelect(SelectHandler onSelect) { m_onSelect = std::move(onSelect); }

    PopoverDismissBehavior dismissBehavior() const override { return PopoverDismissBehavior::transient; }
    QString preferredToolbarAnchor() const override { return "iconChooser"; }
    // Loads the view on first use, reading the bundle then.
    QWidget* contentView() override;

    const std::filesystem::path& bundleURL() const { return m_bundleURL; }
    const std::optional<std::string>& currentMode() const { return m_currentMode; }
    const std::optional<QImage>& customIcon() const { return m_customIcon; }
    const std::vector<TileButton*>& modeButtons() const { return m_modeButtons; }
    const std::vector<TileButton*>& presetButtons() const { return m_presetButtons; }
    const std::map<int, QImage>& slotImages() const { return m_slotImages; }

private:
    void loadIconState();
    void loadView();
    TileButton* makeModeButton(const QString& title, const QString& symbolName, int tag);
    QWidget* makePresetsGrid();
    void addImageView(TileButton* tile, const QImage& image);
    void addPlusIndicator(TileButton* tile);
    void openImagePicker(int slot);
    void applyImage(const QImage& image, int slot);
    void modeButtonClicked(TileButton* tile);
    void presetClicked(TileButton* tile);
    void imageWellClicked(TileButton* tile);
    void selectPictureTile(int slot);

    SelectHandler m_onSelect;
    std::shared_ptr<const BundleConfigWriter> m_configWriter;
    platform::OpenPanel m_pickImage;
    std::filesystem::path m_bundleURL;
    std::optional<std::string> m_currentMode;
    std::optional<QImage> m_customIcon;
    std::vector<TileButton*> m_modeButtons;
    std::vector<TileButton*> m_presetButtons;
    std::map<int, QImage> m_slotImages;
    QPointer<QWidget> m_view;
};

}  // namespace pelko::helper
