/*
 * Shows a list of shared folders and turns each click into a call of one of the owner's handlers.
 * The constructor builds the placeholder, the rows and the bottom bar once; setFolders then makes
 * a fresh row for every folder and switches the placeholder and the divider to match. Adding goes
 * through the folder chooser, whose answer may come after the editor is gone. Rows carry the
 * folder's id, not its position, so a handler is told exactly which folder was meant.
 */
#include "kit/widgets/SharedFolderListEditor.h"

#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/RemoveButtonView.h"
#include "platform/widgets/RowList.h"
#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace pelko::kit {

// The toolkit pieces every editor is made of.
using namespace platform;

namespace {

const QColor folderBlue(0x1e, 0x90, 0xff);

// The root folder is named by its slash, the last component of its path.
QString lastPathComponent(const std::string& path) {
    std::filesystem::path folder(path);
    // A trailing slash leaves the file name empty: "/srv/data/" becomes "/srv/data" and gives
    // "data". The parent of "/" is "/" again, its name stays empty, and the path itself is
    // returned.
    if (!folder.has_filename())
        folder = folder.parent_path();
    const auto name = folder.filename().string();
    return QString::fromStdString(name.empty() ? path : name);
}

QLabel* readOnlyBadge(QWidget* parent) {
    auto* badge = new QLabel("Read Only", parent);
    QFont font = TextStyle::font(TextStyle::caption);
    font.setPointSizeF(font.pointSizeF() - 1);
    badge->setFont(font);
    const QColor text = TextStyle::secondaryColor(parent->palette());
    QColor fill = parent->palette().color(QPalette::WindowText);
    // The fill is the text colour at 8 percent, so it follows light and dark palettes.
    fill.setAlphaF(0.08);
    // HexArgb writes the alpha into the colour; the plain name would drop it and paint the fill
    // solid.
    badge->setStyleSheet(
        QString("QLabel { color: %1; background: %2; border-radius: 7px; padding: 2px 6px; }")
            .arg(text.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
    return badge;
}

}  // namespace

SharedFolderListEditor::SharedFolderListEditor(Style style, Handlers handlers, OpenPanel chooseFolder,
                                               QWidget* parent)
    : ListFrame(parent),
      m_style(std::move(style)),
      m_handlers(std::move(handlers)),
      m_chooseFolder(std::move(chooseFolder)) {
    setObjectName("sharedFolderList");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_placeholder = TextStyle::label("No shared folders", TextStyle::subheadline, this);
    m_placeholder->setObjectName(m_style.placeholderName);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setContentsMargins(0, 10, 0, 10);
    TextStyle::makeSecondary(m_placeholder);
    layout->addWidget(m_placeholder);

    m_rows = new RowList(this);
    m_rows->setObjectName("sharedFolderRows");
    layout->addWidget(m_rows);
    m_barDivider = ListFrame::makeDivider(0, this);
    layout->addWidget(m_barDivider);

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 8, 10, 8);
    barLayout->setSpacing(12);
    auto* add = new QPushButton("Add Folder…", bar);
    add->setObjectName(m_style.addButtonName);
    // In a dialog a push button is auto-default, and Return pressed elsewhere could open the
    // folder chooser.
    add->setAutoDefault(false);
    SystemSymbol::show(add, "plus", "Add", QSize(12, 12), palette().color(QPalette::ButtonText));
    m_readOnly = new QCheckBox("Read Only", bar);
    m_readOnly->setObjectName(m_style.readOnlyChoiceName);
    m_readOnly->setChecked(true);
    barLayout->addWidget(add);
    barLayout->addWidget(m_readOnly);
    barLayout->addStretch(1);
    layout->addWidget(bar);

    connect(add, &QPushButton::clicked, this, &SharedFolderListEditor::selectFolder);
    // Puts the placeholder and the divider in their empty state before the owner hands in the
    // first list.
    setFolders({});
}

// The list replaces the former one as a whole; nothing is merged with the rows on show. An empty
// list brings up the placeholder, and the divider then stays only if the style asks for it.
void SharedFolderListEditor::setFolders(std::vector<Folder> folders) {
    std::vector<QWidget*> rows;
    for (const auto& folder : folders)
        rows.push_back(makeRow(folder));
    m_rows->setRows(rows, 10);
    m_placeholder->setVisible(folders.empty());
    m_barDivider->setVisible(!folders.empty() || m_style.dividerWithoutRows);
}

bool SharedFolderListEditor::readOnly() const {
    return m_readOnly->isChecked();
}

QWidget* SharedFolderListEditor::makeRow(const Folder& folder) {
    auto* row = new QWidget();
    row->setObjectName(m_style.rowName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(8);
    layout->addWidget(TextStyle::symbol("folder.fill", TextStyle::title3, row, folderBlue));

    auto* lines = new QVBoxLayout();
    lines->setSpacing(1);
    auto* name = new ElidingLabel(lastPathComponent(folder.path), row, Qt::ElideRight);
    name->setObjectName(m_style.folderNameName);
    QFont medium = TextStyle::font(TextStyle::body);
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    auto* path = new ElidingLabel(QString::fromStdString(folder.path), row);
    path->setObjectName(m_style.pathName);
    path->setFont(TextStyle::font(TextStyle::caption));
    TextStyle::makeSecondary(path);
    lines->addWidget(name);
    lines->addWidget(path);
    layout->addLayout(lines, 1);

    // In badge style a writable folder has no flag, so the remove button follows the text
    // directly.
    if (QWidget* flag = makeFlag(folder, row)) {
        flag->setObjectName(m_style.flagName);
        layout->addWidget(flag, 0, Qt::AlignVCenter);  // a badge keeps its capsule in a tall row
    }
    // The id is copied into the callback because `folder` refers to an element of the list in
    // setFolders, which ends with that call while the button lives on.
    auto* remove = new FolderRemoveButtonView(
        [this, id = folder.id] {
            if (m_handlers.remove)
                m_handlers.remove(id);
        },
        row);
    remove->setObjectName(m_style.removeButtonName);
    remove->setToolTip("Remove");
    layout->addWidget(remove);
    return row;
}

// The returned widget is a child of the row. Null means that nothing is to be shown, which happens
// only in badge style.
QWidget* SharedFolderListEditor::makeFlag(const Folder& folder, QWidget* row) {
    if (m_style.flag == FlagStyle::badge)
        return folder.readOnly ? readOnlyBadge(row) : nullptr;
    auto* checkbox = new QCheckBox("Read Only", row);
    checkbox->setChecked(folder.readOnly);
    // The box shows the folder's flag until the owner hands in a list that changed it.
    connect(checkbox, &QCheckBox::clicked, this,
            [this, checkbox, id = folder.id, current = folder.readOnly](bool value) {
                // The click has already flipped the box, so it is set back first; `value` still
                // holds what the user asked for. setChecked does not emit clicked, so this does
                // not run again. The handler comes last because it may call setFolders and replace
                // this row.
                checkbox->setChecked(current);
                if (m_handlers.setReadOnly)
                    m_handlers.setReadOnly(id, value);
            });
    return checkbox;
}

void SharedFolderListEditor::selectFolder() {
    if (!m_chooseFolder)
        return;
    // Becomes null when the editor is destroyed, so an answer that arrives later is dropped.
    QPointer<SharedFolderListEditor> self(this);
    m_chooseFolder(this, m_style.chooser, [self](std::optional<std::filesystem::path> folder) {
        // No folder means nothing was chosen. The "Read Only" choice is read now, when the answer
        // arrives, not when the chooser was opened.
        if (self && folder && self->m_handlers.add)
            self->m_handlers.add(folder->string(), self->readOnly());
    });
}

}  // namespace pelko::kit
