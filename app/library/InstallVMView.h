#pragma once
// The install sheet: installs macOS into a VM the moment it is shown, on a worker, with the
// installer's progress and texts, and ends with "Done" or the failure in red. Closing it never
// stops the installation: the library still re-reads the row, and counts the VM busy, until it ends.

#include "app/shell/App2VM.h"
#include "kit/bundle/VMController.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace pelko::app {

class App2VMStore;

class InstallVMView : public QWidget {
    Q_OBJECT
public:
    // Blocks until the installation of the bundle has ended; throws its failure.
    using Installer =
        std::function<void(const std::filesystem::path& bundle, kit::VMController::InstallProgressHandler)>;
    struct Dependencies {
        App2VMStore& store;
        // The framework's controller rooted here installs, unless `install` is given.
        std::filesystem::path rootDirectory;
        Installer install = {};
    };

    // `close` sets the presenter's flag to false.
    InstallVMView(const App2VM& vm, Dependencies dependencies, std::function<void()> close,
                  QWidget* parent = nullptr);
    // Opens the sheet on `window`; `closed` runs once when it has gone.
    static void present(const App2VM& vm, Dependencies dependencies, QWidget* window,
                        std::function<void()> closed);

    double progress() const { return m_progress; }
    const QString& statusMessage() const { return m_statusMessage; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    bool isComplete() const { return m_isComplete; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Report {
        double fraction = 0;
        std::optional<QString> status;
    };
    class ReportRelay;

    void startInstall();
    void showReport(const Report& report);
    void installEnded(const std::optional<QString>& failure);
    void updateView();

    App2VM m_vm;
    Dependencies m_dependencies;
    std::function<void()> m_close;
    bool m_started = false;

    double m_progress = 0.0;
    QString m_statusMessage;
    std::optional<QString> m_errorMessage;
    bool m_isComplete = false;

    QLabel* m_error;
    QProgressBar* m_progressBar;
    QLabel* m_status;
    QPushButton* m_cancelButton;
    QPushButton* m_doneButton;
};

}  // namespace pelko::app
