#pragma once
// Edits the toolbar's ordered list of item identifiers: the items in use (reordered by dragging),
// the items that may be added, and a way back to the default set.

#include <QDialog>
#include <QStringList>

class QListWidget;

namespace pelko::helper {

class ToolbarCustomizeDialog : public QDialog {
    Q_OBJECT

public:
    ToolbarCustomizeDialog(const QStringList& current, QStringList defaults, QStringList allowed,
                           QWidget* parent = nullptr);

    QStringList chosenIdentifiers() const;

signals:
    void identifiersChosen(const QStringList& identifiers);

private:
    void fill(const QStringList& identifiers);

    QStringList m_defaults;
    QStringList m_allowed;
    QListWidget* m_inUse;
    QListWidget* m_available;
};

}  // namespace pelko::helper
