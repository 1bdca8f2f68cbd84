/*
 * Moves rows between two lists, the items in use and those that can be added, with each row
 * carrying its identifier beside the label shown. fill() sets up both lists, at the start and
 * again for the default set. The edits stay in the dialog until "Done", which reads the
 * identifiers in row order and emits them; "Cancel" emits nothing.
 */
#include "helper/ui/ToolbarCustomizeDialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <map>

namespace pelko::helper {

namespace {

// The names the palette shows for each identifier.
QString paletteLabel(const QString& identifier) {
    static const std::map<QString, QString> labels{
        {"iconChooser", "Change Icon"},      {"portForwards", "Port Forwards"},
        {"sharedFolders", "Shared Folders"}, {"clipboardSync", "Clipboard Sync"},
        {"captureKeys", "Capture Inputs"},   {"captureCommands", "VM Menu"},
        {"queuedFiles", "Queued Files"},     {"shutDown", "Shut Down"},
        {"terminate", "Terminate"},          {"space", "Space"},
        {"flexibleSpace", "Flexible Space"},
    };
    const auto found = labels.find(identifier);
    // An identifier without a label is shown as it is, so its row is not blank.
    return found == labels.end() ? identifier : found->second;
}

QListWidgetItem* makeRow(const QString& identifier) {
    auto* row = new QListWidgetItem(paletteLabel(identifier));
    row->setData(Qt::UserRole, identifier);
    return row;
}

// The two spacers can be in the toolbar several times, so they stay in the available list when
// added and are not put back there when removed.
bool repeatable(const QString& identifier) {
    return identifier == QLatin1String("space") || identifier == QLatin1String("flexibleSpace");
}

}  // namespace

ToolbarCustomizeDialog::ToolbarCustomizeDialog(const QStringList& current, QStringList defaults,
                                               QStringList allowed, QWidget* parent)
    : QDialog(parent),
      m_defaults(std::move(defaults)),
      m_allowed(std::move(allowed)),
      m_inUse(new QListWidget),
      m_available(new QListWidget) {
    setObjectName("customizeToolbarDialog");
    setWindowTitle(QStringLiteral("Customize Toolbar"));
    setWindowModality(Qt::WindowModal);
    m_inUse->setObjectName("toolbarItemsInUse");
    // Dragging moves rows within this list, and their order becomes the order of the result.
    m_inUse->setDragDropMode(QAbstractItemView::InternalMove);
    m_available->setObjectName("toolbarItemsAvailable");

    auto* add = new QPushButton(QStringLiteral("Add"));
    add->setObjectName("addToolbarItem");
    auto* remove = new QPushButton(QStringLiteral("Remove"));
    remove->setObjectName("removeToolbarItem");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    QPushButton* done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName("customizeToolbarDone");
    done->setDefault(true);
    QPushButton* restore = buttons->addButton(QStringLiteral("Use Default Set"), QDialogButtonBox::ResetRole);
    restore->setObjectName("customizeToolbarDefaults");

    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("In the toolbar (drag to reorder):")), 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Available:")), 0, 1);
    layout->addWidget(m_inUse, 1, 0);
    layout->addWidget(m_available, 1, 1);
    layout->addWidget(remove, 2, 0);
    layout->addWidget(add, 2, 1);
    layout->addWidget(buttons, 3, 0, 1, 2);

    connect(add, &QPushButton::clicked, this, [this] {
        // With no current row the click does nothing.
        if (QListWidgetItem* chosen = m_available->currentItem()) {
            const QString identifier = chosen->data(Qt::UserRole).toString();
            m_inUse->addItem(makeRow(identifier));
            if (!repeatable(identifier))
                delete m_available->takeItem(m_available->row(chosen));
        }
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        if (QListWidgetItem* chosen = m_inUse->currentItem()) {
            // Copied out before the row is deleted, since it is still needed afterwards.
            // takeItem() gives up ownership of the row, hence the delete.
            const QString identifier = chosen->data(Qt::UserRole).toString();
            delete m_inUse->takeItem(m_inUse->row(chosen));
            // The row goes to the end of the available list, not back to its place in m_allowed.
            if (!repeatable(identifier))
                m_available->addItem(makeRow(identifier));
        }
    });
    // The reset role neither accepts nor rejects, so the dialog stays open and the default set can
    // still be edited or cancelled.
    connect(restore, &QPushButton::clicked, this, [this] { fill(m_defaults); });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Emitted first, so directly connected slots run before the dialog closes.
        emit identifiersChosen(chosenIdentifiers());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    fill(current);
}

void ToolbarCustomizeDialog::fill(const QStringList& identifiers) {
    m_inUse->clear();
    m_available->clear();
    for (const QString& identifier : identifiers)
        m_inUse->addItem(makeRow(identifier));
    // With iconChooser and space in use, and iconChooser, space and terminate allowed, the
    // available list gets space and terminate.
    for (const QString& identifier : m_allowed)
        if (repeatable(identifier) || !identifiers.contains(identifier))
            m_available->addItem(makeRow(identifier));
}

// Reads the data of the rows rather than their labels, from top to bottom, so the dragged order
// and repeated spacers are kept.
QStringList ToolbarCustomizeDialog::chosenIdentifiers() const {
    QStringList identifiers;
    for (int row = 0; row < m_inUse->count(); ++row)
        identifiers << m_inUse->item(row)->data(Qt::UserRole).toString();
    return identifiers;
}

}  // namespace pelko::helper
