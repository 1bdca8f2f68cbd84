/*
 * Makes a chooser function that sets up a file dialog from the options, opens it without waiting
 * and reports the outcome through the completion.
 */
#include "platform/widgets/OpenPanel.h"

#include <QFileDialog>

namespace pelko::platform {

OpenPanel systemOpenPanel() {
    return [](QWidget* parent, const OpenPanelOptions& options, OpenPanelCompletion completion) {
        auto* dialog = new QFileDialog(parent, options.message);
        // The dialog frees itself by a deferred delete, so it still exists while the finished
        // handler reads its selection.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        // Folder mode needs files to be ruled out; the default options take the other branch.
        if (options.canChooseDirectories && !options.canChooseFiles) {
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
        } else {
            dialog->setFileMode(QFileDialog::ExistingFile);
        }
        if (!options.nameFilters.isEmpty())
            dialog->setNameFilters(options.nameFilters);
        if (!options.prompt.isEmpty())
            dialog->setLabelText(QFileDialog::Accept, options.prompt);
        // Accepting and cancelling both end in finished, so one handler gives either answer.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int result) {
            const QStringList chosen = dialog->selectedFiles();
            if (result == QDialog::Accepted && !chosen.isEmpty())
                completion(std::filesystem::path(chosen.first().toStdString()));
            else
                completion(std::nullopt);
        });
        dialog->open();
    };
}

}  // namespace pelko::platform
