// The shared-folder editor. A folder already listed under a canonically equal path is not added
// twice; the rows are rebuilt from the owner's list after every change.
#include "app/library/SharedFolderListView.h"

#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/RemoveButtonView.h"
#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

namespace pelko::app {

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

QString canonical(const std::string& path) {
    return QString::fromStdString(path).normalized(QString::NormalizationForm_C);
}

QLabel* readOnlyBadge(QWidget* parent) {
    auto* badge = new QLabel("Read Only", parent);
    badge->setObjectName("sharedFolder.readOnlyBadge");
    QFont font = TextStyle::font(TextStyle::caption);
    font.setPointSizeF(font.pointSizeF() - 1);
    badge->setFont(font);
    const QColor text = TextStyle::secondaryColor(parent->palette());
    QColor fill = parent->palette().color(QPalette::WindowText);
    fill.setAlphaF(0.08);
    badge->setStyleSheet(QString("QLabel { color: %1; background: %2; border-radius: 7px; padding: 2px 6px; }")
                             .arg(text.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
    return badge;
}

}  // namespace

SharedFolderListView::SharedFolderListView(std::vector<kit::SharedFolderConfig>& folders,
                                           platform::OpenPanel chooseFolder, QWidget* parent)
    : ListFrame(parent), m_folders(folders), m_chooseFolder(std::move(chooseFolder)) {
    setObjectName("sharedFolderList");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_placeholder = TextStyle::label("No shared folders", TextStyle::subheadline, this);
    m_placeholder->setObjectName("sharedFolder.noFoldersPlaceholder");
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setContentsMargins(0, 10, 0, 10);
    TextStyle::makeSecondary(m_placeholder);
    layout->addWidget(m_placeholder);

    m_rows = new QWidget(this);
    new QVBoxLayout(m_rows);
    m_rows->layout()->setContentsMargins(0, 0, 0, 0);
    m_rows->layout()->setSpacing(0);
    layout->addWidget(m_rows);
    m_bottomDivider = ListFrame::makeDivider(0, this);
    layout->addWidget(m_bottomDivider);

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 8, 10, 8);
    barLayout->setSpacing(12);
    auto* add = new QPushButton("Add Folder…", bar);
    add->setObjectName("sharedFolder.addButton");
    add->setAutoDefault(false);
    platform::SystemSymbol::show(add, "plus", "Add", QSize(12, 12), palette().color(QPalette::ButtonText));
    m_readOnly = new QCheckBox("Read Only", bar);
    m_readOnly->setObjectName("sharedFolder.readOnlyCheckbox");
    m_readOnly->setChecked(true);
    barLayout->addWidget(add);
    barLayout->addWidget(m_readOnly);
    barLayout->addStretch(1);
    layout->addWidget(bar);

    connect(add, &QPushButton::clicked, this, &SharedFolderListView::selectFolder);
    valueReplaced();
}

platform::OpenPanelOptions SharedFolderListView::folderChooserOptions() {
    platform::OpenPanelOptions options;
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.prompt = "Select";
    options.message = "Choose a folder to share with the VM";
    return options;
}

void SharedFolderListView::valueReplaced() {
    auto* layout = m_rows->layout();
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Shown at once: a layout shows new children only on a later turn of the event loop.
    for (const auto& folder : m_folders) {
        std::vector<QWidget*> widgets{makeRow(folder)};
        if (folder.id != m_folders.back().id)
            widgets.push_back(ListFrame::makeDivider(10, m_rows));
        for (auto* widget : widgets) {
            layout->addWidget(widget);
            widget->show();
        }
    }
    m_placeholder->setVisible(m_folders.empty());
    m_rows->setVisible(!m_folders.empty());
    m_bottomDivider->setVisible(!m_folders.empty());
}

QWidget* SharedFolderListView::makeRow(const kit::SharedFolderConfig& folder) {
    auto* row = new QWidget(m_rows);
    row->setObjectName("sharedFolder.row");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(8);
    layout->addWidget(TextStyle::symbol("folder.fill", TextStyle::title3, row, folderBlue));

    auto* lines = new QVBoxLayout();
    lines->setSpacing(1);
    auto* name = new platform::ElidingLabel(lastPathComponent(folder.path), row, Qt::ElideRight);
    name->setObjectName("sharedFolder.name");
    QFont medium = TextStyle::font(TextStyle::body);
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    auto* path = new platform::ElidingLabel(QString::fromStdString(folder.path), row);
    path->setObjectName("sharedFolder.path");
    path->setFont(TextStyle::font(TextStyle::caption));
    TextStyle::makeSecondary(path);
    lines->addWidget(name);
    lines->addWidget(path);
    layout->addLayout(lines, 1);

    if (folder.readOnly)
        layout->addWidget(readOnlyBadge(row));
    auto* remove = new platform::FolderRemoveButtonView([this, id = folder.id] { this->remove(id); }, row);
    remove->setObjectName("sharedFolder.removeButton");
    remove->setToolTip("Remove");
    layout->addWidget(remove);
    return row;
}

void SharedFolderListView::selectFolder() {
    QPointer<SharedFolderListView> self(this);
    m_chooseFolder(this, folderChooserOptions(), [self](std::optional<std::filesystem::path> folder) {
        if (self && folder)
            self->addFolder(folder->string());
    });
}

void SharedFolderListView::addFolder(const std::string& path) {
    const QString wanted = canonical(path);
    if (std::any_of(m_folders.begin(), m_folders.end(),
                    [&](const kit::SharedFolderConfig& folder) { return canonical(folder.path) == wanted; }))
        return;
    m_folders.push_back({QUuid::createUuid(), path, m_readOnly->isChecked()});
    valueReplaced();
}

void SharedFolderListView::remove(const QUuid& id) {
    std::erase_if(m_folders, [&](const kit::SharedFolderConfig& folder) { return folder.id == id; });
    valueReplaced();
}

}  // namespace pelko::app
