/*
 * Returns the chooser as a function value. Calling it only queues a job, which later builds, fills
 * and opens a Qt file dialog; the dialog's finished signal then turns the outcome into a path or
 * nothing for the completion.
 */
#include "app/library/SavePanelAdapter.h"

#include "app/library/BundleSavePanel.h"
#include "platform/dispatch/DispatchQueue.h"

namespace pelko::app {

SavePanelAdapter systemBundleSavePanel() {
    // The first two arguments are references that may be gone when the queued job runs, so the job
    // captures copies.
    return [](const QString& suggestedName, const std::optional<std::filesystem::path>& initialDirectory,
              SavePanelCompletion completion) {
        // Shown from a later turn of the main loop, never from inside the button's action.
        platform::DispatchQueue::main().async([suggestedName, initialDirectory, completion] {
            auto* panel = new BundleSavePanel(nullptr, "Create Virtual Machine", "Create");
            // open() returns at once, so no code here waits to delete the panel; closing it does.
            panel->setAttribute(Qt::WA_DeleteOnClose);
            // AnyFile lets the user name a bundle that does not exist yet.
            panel->setFileMode(QFileDialog::AnyFile);
            if (initialDirectory)
                panel->setDirectory(QString::fromStdString(initialDirectory->string()));
            // An empty suggestion gives "Virtual Machine.PelkoVM".
            panel->selectFile((suggestedName.isEmpty() ? QString("Virtual Machine") : suggestedName) +
                              ".PelkoVM");
            QObject::connect(panel, &QFileDialog::finished, panel, [panel, completion](int result) {
                const QStringList chosen = panel->selectedFiles();
                // Accepting with nothing selected counts as cancelling.
                if (result == QDialog::Accepted && !chosen.isEmpty())
                    completion(std::filesystem::path(chosen.first().toStdString()));
                else
                    completion(std::nullopt);
            });
            panel->open();
        });
    };
}

}  // namespace pelko::app
