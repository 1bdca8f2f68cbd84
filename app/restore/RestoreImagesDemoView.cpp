#include "app/restore/RestoreImagesDemoView.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/restore/FinderAdapter.h"
#include "app/restore/RestoreImageRowView.h"
#include "app/restore/TextRoles.h"
#include "platform/widgets/DisplayText.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::app {

namespace {

// Outside text over several lines: each line shown as it reads, the line breaks kept.
QString plainLines(const QString& text) {
    QStringList lines = text.split('\n');
    for (QString& line : lines)
        line = platform::DisplayText::plain(line);
    return lines.join('\n');
}

}  // namespace

RestoreImagesDemoView::RestoreImagesDemoView(App2RestoreImageStore& store, QWidget* parent)
    : QWidget(parent), m_store(store) {
    setObjectName("restoreImages");
    setWindowTitle("Restore Images");
    setMinimumSize(520, 360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(12);

    layout->addWidget(plainLabel("Restore Images", TextRole::title2));
    auto* intro = plainLabel(
        "Review macOS restore images from the configured IPSW feed and download or delete local copies. "
        "These images are stored in the IPSW cache folder.",
        TextRole::subheadline, TextTone::secondary);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_loading = new QWidget;
    m_loading->setObjectName("restoreImages.loading");
    auto* loadingLayout = new QHBoxLayout(m_loading);
    loadingLayout->setContentsMargins(0, 8, 0, 8);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setFixedWidth(120);
    spinner->setMaximumHeight(10);
    spinner->setTextVisible(false);
    loadingLayout->addWidget(spinner);
    loadingLayout->addWidget(
        plainLabel("Loading restore images\u2026", TextRole::subheadline, TextTone::secondary), 1);
    layout->addWidget(m_loading);

    m_error = plainLabel({}, TextRole::footnote, TextTone::error);
    m_error->setObjectName("restoreImages.errorLabel");
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_error);

    m_list = new QListWidget;
    m_list->setObjectName("restoreImages.list");
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setAcceptDrops(true);
    m_list->viewport()->setAcceptDrops(true);
    m_list->viewport()->installEventFilter(this);
    layout->addWidget(m_list, 1);

    connect(&m_store, &App2RestoreImageStore::imagesChanged, this, &RestoreImagesDemoView::rebuildRows);
    connect(&m_store, &App2RestoreImageStore::downloadStatusesChanged, this,
            &RestoreImagesDemoView::refreshRows);
    connect(&m_store, &App2RestoreImageStore::isLoadingChanged, this,
            &RestoreImagesDemoView::showLoadingAndError);
    connect(&m_store, &App2RestoreImageStore::errorMessageChanged, this,
            &RestoreImagesDemoView::showLoadingAndError);
    connect(&m_store, &App2RestoreImageStore::verificationFailureChanged, this,
            &RestoreImagesDemoView::showVerificationAlert);
    showLoadingAndError();
    rebuildRows();
    showVerificationAlert();
}

void RestoreImagesDemoView::showLoadingAndError() {
    m_loading->setVisible(m_store.isLoading());
    m_error->setVisible(m_store.errorMessage().has_value());
    m_error->setText(plainLines(m_store.errorMessage().value_or(QString())));
}

void RestoreImagesDemoView::rebuildRows() {
    const auto& images = m_store.images();
    bool sameRows = images.size() == m_rows.size();
    for (std::size_t i = 0; sameRows && i < images.size(); ++i)
        sameRows = m_rows[i]->row().id == images[i].id;
    if (sameRows)
        return refreshRows();

    m_list->clear();
    m_rows.clear();
    // The list owns its row widgets, so the drop zone is made afresh with the rows.
    auto* dropZone = new QWidget;
    dropZone->setObjectName("restoreImages.dropZone");
    auto* dropLayout = new QHBoxLayout(dropZone);
    dropLayout->setContentsMargins(8, 6, 8, 6);
    dropLayout->addWidget(symbolLabel("square.and.arrow.down.on.square", TextTone::accent));
    dropLayout->addWidget(plainLabel("Drop .ipsw files to import", TextRole::subheadline, TextTone::accent),
                          1);
    auto* dropItem = new QListWidgetItem(m_list);
    dropItem->setSizeHint(dropZone->sizeHint());
    m_list->setItemWidget(dropItem, dropZone);
    dropItem->setHidden(!m_isDropTarget);
    // One row view per image; refreshRows() fills them in.
    for (std::size_t row = 0; row < images.size(); ++row) {
        auto* view = new RestoreImageRowView;
        connect(view, &RestoreImageRowView::toggleRequested, this,
                [this](const App2RestoreImage& row) { m_store.toggleDownload(row); });
        connect(view, &RestoreImageRowView::revealRequested, this, [this](const App2RestoreImage& row) {
            FinderAdapter::revealRestoreImage(row.filename, m_store.service().cacheDirectory());
        });
        connect(view, &RestoreImageRowView::deleteRequested, this, &RestoreImagesDemoView::confirmDelete);
        connect(view, &RestoreImageRowView::keepRequested, this,
                [this](const App2RestoreImage& row) { m_store.keepFailedImage(row.filename); });
        connect(view, &RestoreImageRowView::trashRequested, this,
                [this](const App2RestoreImage& row) { m_store.trashFailedImage(row.filename); });
        auto* item = new QListWidgetItem(m_list);
        m_list->setItemWidget(item, view);
        m_rows.push_back(view);
    }
    refreshRows();
}

void RestoreImagesDemoView::refreshRows() {
    const auto& images = m_store.images();
    for (std::size_t i = 0; i < m_rows.size() && i < images.size(); ++i) {
        const auto status = m_store.downloadStatuses().constFind(images[i].id);
        m_rows[i]->show(images[i], status == m_store.downloadStatuses().constEnd()
                                       ? std::nullopt
                                       : std::optional<App2RestoreImageStore::DownloadStatus>(*status));
        m_list->item(int(i) + 1)->setSizeHint(m_rows[i]->sizeHint());
    }
}

void RestoreImagesDemoView::setDropTarget(bool on) {
    m_isDropTarget = on;
    if (m_list->count() > 0)
        m_list->item(0)->setHidden(!on);
}

bool RestoreImagesDemoView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_list->viewport())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            if (drag->mimeData()->hasUrls()) {
                drag->acceptProposedAction();
                setDropTarget(true);
            }
            return true;
        }
        case QEvent::DragMove:
            static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
            return true;
        case QEvent::DragLeave:
            setDropTarget(false);
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            setDropTarget(false);
            if (handleDrop(*drop->mimeData()))
                drop->acceptProposedAction();
            return true;
        }
        default:
            return QWidget::eventFilter(watched, event);
    }
}

bool RestoreImagesDemoView::handleDrop(const QMimeData& data) {
    QStringList files;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile())
            files << url.toLocalFile();
    if (files.isEmpty())
        return false;
    QStringList images;
    for (const QString& file : files)
        if (QFileInfo(file).suffix().toLower() == "ipsw")
            images << file;
    if (!images.isEmpty()) {
        m_pendingDropURLs = images;
        // After the drop has returned, as the drop's own event must finish first.
        QMetaObject::invokeMethod(this, &RestoreImagesDemoView::showImportDialog, Qt::QueuedConnection);
    }
    return true;
}

QString RestoreImagesDemoView::importDialogTitle(qsizetype count) {
    return QString("Import %1 IPSW %2").arg(count).arg(count == 1 ? "file" : "files");
}

void RestoreImagesDemoView::showImportDialog() {
    auto* dialog = new QMessageBox(this);
    dialog->setObjectName("restoreImages.importDialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setTextFormat(Qt::PlainText);
    dialog->setWindowTitle(importDialogTitle(m_pendingDropURLs.size()));
    dialog->setText(importDialogTitle(m_pendingDropURLs.size()));
    dialog->setInformativeText(
        "Creates an APFS clone in the IPSW cache \u2014 instant and uses zero extra disk space until one "
        "copy is modified.");
    QPushButton* copy = dialog->addButton("Copy to IPSW Cache", QMessageBox::AcceptRole);
    copy->setObjectName("restoreImages.importCopyButton");
    dialog->addButton("Cancel", QMessageBox::RejectRole)->setObjectName("restoreImages.importCancelButton");
    dialog->setDefaultButton(copy);
    connect(dialog, &QMessageBox::finished, this, [this, dialog, copy] {
        if (dialog->clickedButton() == copy)
            m_store.importFiles(m_pendingDropURLs);
        m_pendingDropURLs.clear();
    });
    dialog->open();
}

void RestoreImagesDemoView::confirmDelete(const App2RestoreImage& row) {
    m_imagePendingDelete = row;
    auto* alert = new QMessageBox(this);
    alert->setObjectName("restoreImages.deleteAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setWindowTitle("Delete this restore image?");
    alert->setText("Delete this restore image?");
    alert->setInformativeText("\"" + platform::DisplayText::plain(row.filename) +
                              "\" will be permanently deleted.");
    QPushButton* remove = alert->addButton("Delete", QMessageBox::DestructiveRole);
    remove->setObjectName("restoreImages.deleteConfirmButton");
    QPushButton* cancel = alert->addButton("Cancel", QMessageBox::RejectRole);
    cancel->setObjectName("restoreImages.deleteCancelButton");
    alert->setDefaultButton(cancel);
    connect(alert, &QMessageBox::finished, this, [this, alert, remove] {
        if (alert->clickedButton() == remove && m_imagePendingDelete)
            m_store.deleteImage(*m_imagePendingDelete);
        m_imagePendingDelete.reset();
    });
    alert->open();
}

QString RestoreImagesDemoView::verificationMessage(const QString& filename, const QString& expected,
                                                   const QString& actual) {
    return "The SHA-1 checksum for \"" + filename +
           "\" does not match the expected value from the feed.\n\nExpected: " + expected +
           "\nActual: " + actual;
}

void RestoreImagesDemoView::showVerificationAlert() {
    const auto& failure = m_store.verificationFailure();
    if (m_verificationAlert) {
        // The alert that was up answers nothing: its failure was answered elsewhere or replaced.
        m_verificationAlert->disconnect(this);
        m_verificationAlert->close();
        m_verificationAlert = nullptr;
    }
    if (!failure)
        return;
    auto* alert = new QMessageBox(this);
    m_verificationAlert = alert;
    alert->setObjectName("restoreImages.verificationAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setWindowTitle("Verification Failed");
    alert->setText("Verification Failed");
    alert->setInformativeText(
        plainLines(verificationMessage(failure->filename, failure->expected, failure->actual)));
    // Wide enough that each digest stays on its line.
    alert->setStyleSheet("QLabel#qt_msgbox_informativelabel { min-width: 440px; }");
    QPushButton* trash = alert->addButton("Move to Trash", QMessageBox::DestructiveRole);
    trash->setObjectName("restoreImages.verificationTrashButton");
    QPushButton* keep = alert->addButton("Keep", QMessageBox::RejectRole);
    keep->setObjectName("restoreImages.verificationKeepButton");
    alert->setDefaultButton(keep);
    const QString filename = failure->filename;
    connect(alert, &QMessageBox::finished, this, [this, alert, trash, filename] {
        if (m_verificationAlert == alert)
            m_verificationAlert = nullptr;
        const auto current = m_store.verificationFailure();
        if (!current || current->filename != filename)
            return;  // answered elsewhere, or replaced by a newer failure
        if (alert->clickedButton() == trash)
            m_store.trashFailedImage(filename);
        else
            m_store.keepFailedImage(filename);
        m_store.setVerificationFailure(std::nullopt);
    });
    alert->open();
}

}  // namespace pelko::app
