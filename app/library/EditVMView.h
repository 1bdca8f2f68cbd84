#pragma once
// The edit sheet: the icon, CPUs, memory, shared folders, network and port forwards of a stopped
// VM, its disk size for reading; in bridged mode a note replaces the forwards, which stay stored.
// The record is read on a worker when the sheet comes into view and the form is built from it;
// Save stores on a worker and closes, a refusal keeps the sheet open in "Unable to Save
// Settings". After a failed load Save stays disabled, so the defaults the form then shows are
// never stored over the VM's real settings.

#include "app/library/EditVMSettings.h"
#include "app/shell/App2VM.h"
#include "platform/widgets/OpenPanel.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace pelko::app {

class SheetSizeConfigurator;

class EditVMView : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        platform::OpenPanel chooseFolder = platform::systemOpenPanel();
        std::filesystem::path rootDirectory;
        platform::OpenPanel chooseImage = platform::systemOpenPanel();
    };
    // Room for the button bar below the scrolling form.
    static constexpr double buttonBarHeight = 52;

    // `close` sets the presenter's flag to false.
    EditVMView(App2VM vm, Dependencies dependencies, std::function<void()> close, QWidget* parent = nullptr);
    // Opens the sheet on `window`; `closed` runs once when it has gone.
    static void present(App2VM vm, Dependencies dependencies, QWidget* window, std::function<void()> closed);
    static QString title(const App2VM& vm);

    bool isLoading() const { return m_isLoading; }
    bool isSaving() const { return m_isSaving; }
    bool loadFailed() const { return m_loadFailed; }
    double scrollContentHeight() const { return m_scrollContentHeight; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadCurrentSettings();
    void loadFinished(std::optional<EditVMSettings> settings, const QString& failure);
    void buildForm();
    void showPortForwardSection();
    void save();
    void saveFinished(const std::optional<QString>& failure);
    void showError(const QString& message);
    void contentHeightReported(double height);
    void updateButtons();
    std::filesystem::path bundleURL() const;

    App2VM m_vm;
    Dependencies m_dependencies;
    std::function<void()> m_close;
    EditVMSettings m_settings;
    bool m_isLoading = true;
    bool m_loadFailed = false;
    bool m_isSaving = false;
    bool m_loadStarted = false;
    double m_scrollContentHeight = 0;

    QScrollArea* m_scrollArea;
    QWidget* m_form;
    QVBoxLayout* m_formLayout;
    QWidget* m_loadingRow;
    QLineEdit* m_cpuCount = nullptr;
    QLineEdit* m_memoryGiB = nullptr;
    QWidget* m_portForwardList = nullptr;
    QWidget* m_bridgedNote = nullptr;
    QLabel* m_bridgedForwardCount = nullptr;
    QPushButton* m_cancelButton;
    QPushButton* m_saveButton;
    SheetSizeConfigurator* m_sizeConfigurator;
};

}  // namespace pelko::app
