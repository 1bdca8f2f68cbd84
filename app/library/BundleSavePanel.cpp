// Qt's dialog enters a chosen folder; for a bundle the panel steps back out and asks instead.
#include "app/library/BundleSavePanel.h"

#include "kit/bundle/VMController.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace pelko::app {

namespace {

bool isExistingBundle(const QFileInfo& item) {
    return item.isDir() && kit::VMController::isSupportedBundleURL(item.fileName().toStdString());
}

}  // namespace

BundleSavePanel::BundleSavePanel(QWidget* parent, const QString& caption, const QString& acceptLabel)
    : QFileDialog(parent, caption), m_acceptLabel(acceptLabel) {
    // Only Qt's own dialog lets the panel keep bundles from being entered.
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(QFileDialog::AcceptSave);
    setLabelText(QFileDialog::Accept, acceptLabel);
    // Connected after the dialog's own handlers, so these run after the relabelling.
    if (auto* nameField = findChild<QLineEdit*>("fileNameEdit"))
        connect(nameField, &QLineEdit::textChanged, this, &BundleSavePanel::keepAcceptLabel);
    connect(this, &QFileDialog::currentChanged, this, &BundleSavePanel::keepAcceptLabel);
    // Return or a double click on a folder in the list enters it at once; a bundle is left again
    // and chosen as an item.
    connect(this, &QFileDialog::directoryEntered, this, [this](const QString& folder) {
        const QFileInfo entered(folder);
        if (!isExistingBundle(entered))
            return;
        setDirectory(entered.absolutePath());
        selectFile(entered.fileName());
        askToReplace(entered.fileName());
    });
}

void BundleSavePanel::accept() {
    const QStringList chosen = selectedFiles();
    if (!chosen.isEmpty()) {
        const QFileInfo item(chosen.first());
        if (isExistingBundle(item)) {
            askToReplace(item.fileName());
            return;
        }
    }
    QFileDialog::accept();
}

void BundleSavePanel::keepAcceptLabel() {
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty() || !isExistingBundle(QFileInfo(chosen.first())))
        return;
    if (auto* buttons = findChild<QDialogButtonBox*>("buttonBox"))
        if (auto* accept = buttons->button(QDialogButtonBox::Save))
            accept->setText(m_acceptLabel);
}

void BundleSavePanel::askToReplace(const QString& bundleName) {
    // Qt's own words for it, so the question reads as every other save panel's.
    auto* question = new QMessageBox(
        QMessageBox::Warning, windowTitle(),
        QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?")
            .arg(bundleName),
        QMessageBox::Yes | QMessageBox::No, this);
    question->setObjectName("savePanel.replaceQuestion");
    question->setTextFormat(Qt::PlainText);
    question->setDefaultButton(QMessageBox::No);
    question->setAttribute(Qt::WA_DeleteOnClose);
    connect(question, &QMessageBox::finished, this, [this, question] {
        if (question->standardButton(question->clickedButton()) == QMessageBox::Yes)
            QDialog::accept();
    });
    question->open();
}

}  // namespace pelko::app
