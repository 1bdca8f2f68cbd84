#pragma once
// The save panel for a new VM bundle (Qt's own file dialog). A VM bundle is a folder, but here it
// is an item, as a file is: choosing an existing one, by its name or by Return or a double click
// on it in the list, asks whether to replace it instead of entering it, so that no VM is made
// inside another VM's bundle.

#include <QFileDialog>
#include <QString>

namespace pelko::app {

class BundleSavePanel : public QFileDialog {
    Q_OBJECT
public:
    // `acceptLabel` names the accept button, also while an existing bundle is chosen (Qt's dialog
    // says "Open" for a folder).
    BundleSavePanel(QWidget* parent, const QString& caption, const QString& acceptLabel);

protected:
    void accept() override;

private:
    // The standard overwrite question, window-modal on the panel ("savePanel.replaceQuestion"); Yes
    // accepts the panel with the bundle chosen, No leaves it open.
    void askToReplace(const QString& bundleName);
    // Qt's dialog relabels its button whenever the choice changes; run after it.
    void keepAcceptLabel();

    QString m_acceptLabel;
};

}  // namespace pelko::app
