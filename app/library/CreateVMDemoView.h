#pragma once
// The create sheet: a cached restore image, CPUs, memory, disk, shared folders and network; the
// bundle's name and place come from a save panel, and the framework writes the bundle on a worker.
// A refusal is shown in "Unable to Create VM" and keeps everything the user entered.

#include "app/library/SavePanelAdapter.h"
#include "kit/bundle/NetworkConfig.h"
#include "kit/bundle/SharedFolderConfig.h"
#include "platform/widgets/OpenPanel.h"

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace pelko::app {

class App2RestoreImageStore;
class App2VMStore;
class SceneOpener;

class CreateVMDemoView : public QWidget {
    Q_OBJECT
public:
    struct RestoreItem {
        QString path;
        QString title;
        std::optional<QString> version;
        std::optional<QString> compatibilityWarning;
        bool operator==(const RestoreItem&) const = default;
    };
    struct Dependencies {
        App2VMStore& store;
        App2RestoreImageStore& restoreStore;
        SceneOpener& scenes;
        SavePanelAdapter savePanel = systemBundleSavePanel();
        platform::OpenPanel chooseFolder = platform::systemOpenPanel();
        std::filesystem::path rootDirectory{};
    };
    static constexpr const char* manageRestoreTag = "__manage_restore__";

    // `close` sets the presenter's flag to false.
    CreateVMDemoView(Dependencies dependencies, std::function<void()> close, QWidget* parent = nullptr);
    // Opens the sheet on `window`; `closed` runs once when it has gone.
    static void present(Dependencies dependencies, QWidget* window, std::function<void()> closed);

    const std::vector<RestoreItem>& restoreItems() const { return m_restoreItems; }
    const std::optional<QString>& selectedRestorePath() const { return m_selectedRestorePath; }
    bool isCreating() const { return m_isCreating; }
    QString suggestedName() const;

private:
    void reloadRestoreItems();
    void showRestoreItems();
    void restoreChosen(int index);
    void create();
    void performCreate(const std::filesystem::path& chosen);
    void createFinished(const std::filesystem::path& bundle, std::optional<QString> failure);
    void updateSparseNote();
    void updateButtons();

    Dependencies m_dependencies;
    std::function<void()> m_close;
    std::vector<kit::SharedFolderConfig> m_sharedFolders;
    kit::NetworkConfig m_networkConfig;
    std::vector<RestoreItem> m_restoreItems;
    std::optional<QString> m_selectedRestorePath;
    bool m_isCreating = false;

    QLineEdit* m_cpuCount;
    QLineEdit* m_memoryGiB;
    QLineEdit* m_diskGiB;
    QLabel* m_sparseNote;
    QComboBox* m_restorePicker;
    QWidget* m_warningRow;
    QLabel* m_warning;
    QPushButton* m_cancelButton;
    QPushButton* m_createButton;
};

}  // namespace pelko::app
