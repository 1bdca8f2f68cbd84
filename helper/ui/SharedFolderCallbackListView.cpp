#include "helper/ui/SharedFolderCallbackListView.h"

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

namespace pelko::helper {

using platform::TextStyle;

namespace {

const QColor folderBlue(0x1e, 0x90, 0xff);

QString lastPathComponent(const std::string& path) {
    std::filesystem::path folder(path);
    if (!folder.has_filename())
        folder = folder.parent_path();
    const auto name = folder.filename().string();
    return QString::fromStdString(name.empty() ? path : name);
}

}  // namespace

SharedFolderCallbackListView::SharedFolderCallbackListView(std::vector<SharedFolderEntry> folders,
                                                           AddHandler onAdd, RemoveHandler onRemove,
                                                           ToggleReadOnlyHandler onToggleReadOnly,
                                                           platform::OpenPanel chooseFolder, QWidget* parent)
    : ListFrame(parent),
      m_onAdd(std::move(onAdd)),
      m_onRemove(std::move(onRemove)),
      m_onToggleReadOnly(std::move(onToggleReadOnly)),
      m_chooseFolder(std::move(chooseFolder)) {
    setObjectName("sharedFolderList");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_placeholder = TextStyle::label("No shared folders", TextStyle::subheadline, this);
    m_placeholder->setObjectName("sharedFolderPlaceholder");
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setContentsMargins(0, 10, 0, 10);
    TextStyle::makeSecondary(m_placeholder);
    layout->addWidget(m_placeholder);

    m_rows = new platform::RowList(this);
    m_rows->setObjectName("sharedFolderRows");
    layout->addWidget(m_rows);
    layout->addWidget(ListFrame::makeDivider(0, this));

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 8, 10, 8);
    barLayout->setSpacing(12);
    auto* add = new QPushButton("Add Folder…", bar);
    add->setObjectName("sharedFolderAddButton");
    add->setAutoDefault(false);
    platform::SystemSymbol::show(add, "plus", "Add", QSize(12, 12), palette().color(QPalette::ButtonText));
    m_readOnly = new QCheckBox("Read Only", bar);
    m_readOnly->setObjectName("sharedFolderReadOnlyChoice");
    m_readOnly->setChecked(true);
    barLayout->addWidget(add);
    barLayout->addWidget(m_readOnly);
    barLayout->addStretch(1);
    layout->addWidget(bar);
    layout->addStretch(1);

    connect(add, &QPushButton::clicked, this, &SharedFolderCallbackListView::selectFolder);
    setFolders(std::move(folders));
}

void SharedFolderCallbackListView::setFolders(std::vector<SharedFolderEntry> folders) {
    m_folders = std::move(folders);
    m_placeholder->setVisible(m_folders.empty());
    rebuildRows();
}

bool SharedFolderCallbackListView::readOnly() const {
    return m_readOnly->isChecked();
}

platform::OpenPanelOptions SharedFolderCallbackListView::folderChooserOptions() {
    platform::OpenPanelOptions options;
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.prompt = "Share";
    options.message = "Select a folder to share with the VM";
    return options;
}

void SharedFolderCallbackListView::rebuildRows() {
    std::vector<QWidget*> rows;
    for (const auto& entry : m_folders)
        rows.push_back(makeRow(entry));
    m_rows->setRows(rows, 10);
}

QWidget* SharedFolderCallbackListView::makeRow(const SharedFolderEntry& entry) {
    auto* row = new QWidget();
    row->setObjectName("sharedFolderRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(8);
    layout->addWidget(TextStyle::symbol("folder.fill", TextStyle::title3, row, folderBlue));

    auto* lines = new QVBoxLayout();
    lines->setSpacing(1);
    auto* name = TextStyle::label(lastPathComponent(entry.path), TextStyle::body, row);
    name->setObjectName("sharedFolderName");
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    auto* path = new platform::ElidingLabel(QString::fromStdString(entry.path), row);
    path->setObjectName("sharedFolderPath");
    path->setFont(TextStyle::font(TextStyle::caption));
    TextStyle::makeSecondary(path);
    lines->addWidget(name);
    lines->addWidget(path);
    layout->addLayout(lines, 1);

    auto* readOnly = new QCheckBox("Read Only", row);
    readOnly->setObjectName("sharedFolderReadOnly");
    readOnly->setChecked(entry.readOnly);
    // The box shows the folder's flag until the owner hands in a list that changed it.
    connect(readOnly, &QCheckBox::clicked, this,
            [this, readOnly, id = entry.id, current = entry.readOnly](bool value) {
                readOnly->setChecked(current);
                if (m_onToggleReadOnly)
                    m_onToggleReadOnly(id, value);
            });
    layout->addWidget(readOnly);

    auto* remove = new platform::FolderRemoveButtonView(
        [this, id = entry.id] {
            if (m_onRemove)
                m_onRemove(id);
        },
        row);
    remove->setObjectName("sharedFolderRemoveButton");
    remove->setToolTip("Remove");
    layout->addWidget(remove);
    return row;
}

void SharedFolderCallbackListView::selectFolder() {
    if (!m_chooseFolder)
        return;
    QPointer<SharedFolderCallbackListView> self(this);
    m_chooseFolder(this, folderChooserOptions(), [self](std::optional<std::filesystem::path> folder) {
        if (self && folder && self->m_onAdd)
            self->m_onAdd(folder->string(), self->readOnly());
    });
}

}  // namespace pelko::helper
