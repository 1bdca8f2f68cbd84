/*
 * Shows a store's restore images as a list that keeps real widgets for the rows near the visible
 * part, and turns presses, drops and dialog answers into calls on the store. The store's signals
 * feed the list model; the model's signals lay the list out, after which showRowsInSight retires
 * the row views outside the visible span and makes the missing ones. Views are found by image id
 * in m_rowViews, which is emptied before a model reset, and rows must be laid out before the span
 * is computed. Deletions, imports and failed checks each wait for the answer to a window-modal
 * message box.
 */
#include "app/restore/RestoreImagesDemoView.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/restore/FinderAdapter.h"
#include "app/restore/RestoreImageListModel.h"
#include "app/restore/RestoreImageRowView.h"
#include "app/restore/TextRoles.h"
#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/RowViewList.h"
#include "platform/widgets/RowViews.h"
#include "platform/widgets/RowsInSight.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace pelko::app {

namespace {

// Rows beyond the visible ones that keep a view, so a short scroll shows finished rows.
constexpr int rowsBeyondSight = 2;

// An image row is as tall and as wide as a row view of its shape would ask, measured once per
// shape on a sample view; the drop hint is drawn as an item of its own.
class RestoreImageRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // A row without a shape, such as the drop hint, gets the standard item size. An image row gets
    // the size stored for its shape, so thousands of rows cost one sample view per distinct shape.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QVariant shape = index.data(RestoreImageListModel::shapeRole);
        if (!shape.isValid())
            return QStyledItemDelegate::sizeHint(option, index);
        auto found = m_sizes.constFind(shape.toInt());
        // insert() returns an iterator to the new entry, so both paths leave found pointing at a
        // valid size.
        if (found == m_sizes.cend())
            found = m_sizes.insert(shape.toInt(), sampleSize(shape.toInt()));
        return *found;
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // An image row is drawn by its row view.
        if (!index.data(RestoreImageListModel::shapeRole).isValid())
            QStyledItemDelegate::paint(painter, option, index);
    }

private:
    // The shape is a set of bits, each standing for one optional part of the row: 1 the warning, 2
    // a download status, 4 a notice in that status, 8 a download error. Shape 3, for example,
    // measures a row with a warning and a default status. Bit 4 is valid only together with bit 2,
    // because the notice is written into the status that bit 2 creates. A new bit in the model's
    // shape needs its sample part here, or such rows are measured without it.
    static QSize sampleSize(int shape) {
        App2RestoreImage row;
        std::optional<App2RestoreImageStore::DownloadStatus> status;
        if (shape & 1)
            row.compatibilityWarning = QStringLiteral("Warning");
        if (shape & 2)
            status = App2RestoreImageStore::DownloadStatus{};
        if (shape & 4)
            status->notice = QStringLiteral("Notice");
        if (shape & 8)
            row.downloadError = QStringLiteral("Error");
        RestoreImageRowView sample;
        sample.show(row, status);
        return sample.sizeHint();
    }
    // Sizes by shape. Mutable because the const sizeHint fills it on first use; an entry stays for
    // the life of the delegate.
    mutable QHash<int, QSize> m_sizes;
};

// A list that says when it has placed its rows again (after a layout, a resize or a scroll of its
// range), so that the rows in sight get their views then.
class RowPlacingListView : public platform::RowViewList {
public:
    // Called in the middle of the list's own layout, so the handler must put off work that would
    // lay the list out again. May be left empty.
    std::function<void()> placed;

protected:
    // The base class goes first, so that the scroll range and row positions are up to date by the
    // time placed is told.
    void updateGeometries() override {
        RowViewList::updateGeometries();
        if (placed)
            placed();
    }
};

// Outside text over several lines: each line shown as it reads, the line breaks kept.
QString plainLines(const QString& text) {
    // Split before the cleaning, so that the line breaks are not part of what DisplayText::plain
    // gets. "a\n\nb" gives three pieces, and joining them puts both breaks back, blank line
    // included.
    QStringList lines = text.split('\n');
    for (QString& line : lines)
        line = platform::DisplayText::plain(line);
    return lines.join('\n');
}

}  // namespace

// Builds the widgets, then connects model and store, and last reads the store's present state. The
// store is held by reference and must outlive this view.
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
    // An empty range turns the bar into a busy indicator, as the length of the load is not known.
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

    // Kept under its own type here because placed is not a member of QListView, the type of
    // m_list.
    auto* list = new RowPlacingListView;
    m_list = list;
    m_list->setObjectName("restoreImages.list");
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    // The scroll bar then counts pixels, so the position saved before a reset can lie within a row
    // and not just at a row's start.
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_model = new RestoreImageListModel(this);
    // Set before the connections below: slots run in the order they were connected, so the list
    // has taken in a reset before listReset lays it out.
    m_list->setModel(m_model);
    m_list->setItemDelegate(new RestoreImageRowDelegate(m_list));
    {
        // The shortest row shows none of its optional lines.
        RestoreImageRowView sample;
        sample.show(App2RestoreImage{}, std::nullopt);
        // Handed to rowsInSight as the least height a row can have.
        m_shortestRowHeight = sample.sizeHint().height();
    }
    m_list->setAcceptDrops(true);
    m_list->viewport()->setAcceptDrops(true);
    // Drag and drop events of a scroll area arrive at its viewport, so eventFilter has to watch
    // that widget and not the list.
    m_list->viewport()->installEventFilter(this);
    layout->addWidget(m_list, 1);

    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &RestoreImagesDemoView::showRowsInSight);
    // From the event loop: the list is in the middle of placing its rows.
    list->placed = [this] {
        QMetaObject::invokeMethod(this, &RestoreImagesDemoView::showRowsInSight, Qt::QueuedConnection);
    };
    // Runs while the old rows still stand: the scroll position is read before the reset can change
    // it, and listReset puts it back.
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        m_scrollBeforeReset = m_list->verticalScrollBar()->value();
        m_rowViews.clear();  // the list drops the views with the rows
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, &RestoreImagesDemoView::listReset);
    connect(
        m_model, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex& first, const QModelIndex& last) { rowsChanged(first.row(), last.row()); });
    // The layout comes first, because the rows in sight are worked out from where the rows now
    // lie.
    const auto relayOut = [this] {
        m_list->doItemsLayout();
        showRowsInSight();
    };
    // These two signals share one signature, which lets one loop connect both; layoutChanged has
    // other parameters and is connected on its own.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_model, signal, this, relayOut);
    connect(m_model, &QAbstractItemModel::layoutChanged, this, relayOut);
    // Images and statuses go in together, so a new set of rows is not shown with the statuses of
    // the old one. A change of statuses alone takes the lighter path below and keeps the rows.
    connect(&m_store, &App2RestoreImageStore::imagesChanged, this,
            [this] { m_model->setImages(m_store.images(), m_store.downloadStatuses()); });
    connect(&m_store, &App2RestoreImageStore::downloadStatusesChanged, this,
            [this] { m_model->setStatuses(m_store.downloadStatuses()); });
    connect(&m_store, &App2RestoreImageStore::isLoadingChanged, this,
            &RestoreImagesDemoView::showLoadingAndError);
    connect(&m_store, &App2RestoreImageStore::errorMessageChanged, this,
            &RestoreImagesDemoView::showLoadingAndError);
    connect(&m_store, &App2RestoreImageStore::verificationFailureChanged, this,
            &RestoreImagesDemoView::showVerificationAlert);
    // Signals tell only of later changes, so whatever the store already holds is shown now,
    // including a failed check that still waits for its answer.
    showLoadingAndError();
    m_model->setImages(m_store.images(), m_store.downloadStatuses());
    showVerificationAlert();
}

// Loading and error are shown independently of each other; both can be visible at once. Without an
// error the label is hidden and its text emptied.
void RestoreImagesDemoView::showLoadingAndError() {
    m_loading->setVisible(m_store.isLoading());
    m_error->setVisible(m_store.errorMessage().has_value());
    m_error->setText(plainLines(m_store.errorMessage().value_or(QString())));
}

// Returns null for an id the model does not list. A view made here for a row out of sight lasts
// until showRowsInSight next retires it, so callers should not hold on to the pointer.
RestoreImageRowView* RestoreImagesDemoView::rowView(const QString& id) {
    const auto row = m_model->rowOf(id);
    if (!row)
        return nullptr;
    // Asked before makeRowView adds the entry. An unknown id and a view that has since been
    // destroyed both read as null here, and both mean a new view.
    const bool made = !m_rowViews.value(id);
    RestoreImageRowView* view = makeRowView(*row);
    if (made)
        placeRowViews();
    return view;
}

void RestoreImagesDemoView::placeRowViews() {
    // A new index widget is placed by the list's next layout, which it only schedules: done now,
    // so that a row is where it is drawn, and can be pressed, as soon as it has its view.
    m_list->doItemsLayout();
}

void RestoreImagesDemoView::listReset() {
    // Laid out now, not on a later turn, so the rows in sight are known at once.
    m_list->doItemsLayout();
    // setValue clamps to the new range: a saved 500 becomes 200 when the new rows scroll only to
    // 200. The layout above must have set that range first.
    m_list->verticalScrollBar()->setValue(m_scrollBeforeReset);
    // Called outright, since valueChanged is not emitted when the restored value equals the
    // current one.
    showRowsInSight();
}

// Brings the row views in line with the scroll position. It makes only what is missing, so the
// calls from scrolling, resizing, layouts and resets may overlap or repeat without harm.
void RestoreImagesDemoView::showRowsInSight() {
    const int count = m_model->rowCount();
    // A list that was never shown has no rows in sight; rowView() makes what is asked for.
    const auto span = platform::rowsInSight(*m_list, count, m_shortestRowHeight, rowsBeyondSight);
    if (!span)
        return;
    // Views are kept by image id and not by row number, because rows can move; the lookup gives
    // the row an id has now, or none when it is gone.
    platform::retireRowViewsOutside(*m_list, m_rowViews, *span,
                                    [this](const QString& id) { return m_model->rowOf(id); });
    // One layout serves all the new views. It is skipped when none was made, which also ends the
    // cycle: the layout calls placed, placed queues this method again, and that second pass finds
    // nothing missing.
    bool made = false;
    for (int row = span->first; row <= span->last; ++row)
        if (const App2RestoreImage* image = m_model->imageAt(row); image && !m_rowViews.value(image->id)) {
            makeRowView(row);
            made = true;
        }
    if (made)
        placeRowViews();
}

// Returns the row's existing view or makes, connects and fills a new one; null for a row that
// holds no image. It does not place the view: the caller runs placeRowViews afterwards, once for
// however many it made.
RestoreImageRowView* RestoreImagesDemoView::makeRowView(int row) {
    const App2RestoreImage* image = m_model->imageAt(row);
    if (!image)
        return nullptr;
    if (const QPointer<RestoreImageRowView> existing = m_rowViews.value(image->id))
        return existing;
    // The view is a child of its holder and is destroyed with it; the QPointer in m_rowViews then
    // turns null by itself.
    QWidget* holder = platform::rowViewHolder(*m_list, m_model->index(row));
    auto* view = new RestoreImageRowView(holder);
    // The row signals carry the image itself, so these handlers do not depend on the row number,
    // which may have changed since the view was made.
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
    view->show(*image, m_model->statusAt(row));
    holder->layout()->addWidget(view);
    // Qualified because RestoreImageRowView has a show() of its own, taking an image and a status,
    // that hides the one of QWidget.
    view->QWidget::show();
    m_rowViews.insert(image->id, view);
    return view;
}

// Both ends are included. Rows without a view are passed over: makeRowView fills theirs from the
// model when they come into sight.
void RestoreImagesDemoView::rowsChanged(int first, int last) {
    for (int row = first; row <= last; ++row)
        if (const App2RestoreImage* image = m_model->imageAt(row))
            if (RestoreImageRowView* view = m_rowViews.value(image->id))
                view->show(*image, m_model->statusAt(row));
}

void RestoreImagesDemoView::setDropTarget(bool on) {
    m_isDropTarget = on;
    m_model->setDropHint(on, toneColor(this, TextTone::accent));
}

// Returning false lets the list handle the event as well, as Show and Resize need; returning true
// keeps the drag events from the list's own drop handling.
bool RestoreImagesDemoView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_list->viewport())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Resize:
            showRowsInSight();
            return false;
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(event);
            // A drag without addresses is consumed but not accepted and brings up no hint. Qt
            // sends the later moves only after an accepted enter, so DragMove need not look at the
            // data again.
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
            // The hint goes before the data is looked at, so it does not stay when the drop is
            // refused.
            setDropTarget(false);
            if (handleDrop(*drop->mimeData()))
                drop->acceptProposedAction();
            return true;
        }
        default:
            return QWidget::eventFilter(watched, event);
    }
}

// The result says whether local files were dropped, not whether any will be imported: "other.dmg"
// alone returns true and opens no dialog, while plain text or web addresses return false. The
// suffix is compared in lower case, so "Dropped_15.3_24D1.IPSW" counts.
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
        // Replaces a list still waiting from an earlier drop; the dialog reads this member when it
        // opens and again when it is answered.
        m_pendingDropURLs = images;
        // After the drop has returned, as the drop's own event must finish first.
        QMetaObject::invokeMethod(this, &RestoreImagesDemoView::showImportDialog, Qt::QueuedConnection);
    }
    return true;
}

// Only a count of 1 takes the singular; 0 would read "files".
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
    // finished comes for every way of closing the box, so closing it without pressing Copy imports
    // nothing. The waiting list is emptied in either case, and after importFiles has been given
    // it.
    connect(dialog, &QMessageBox::finished, this, [this, dialog, copy] {
        if (dialog->clickedButton() == copy)
            m_store.importFiles(m_pendingDropURLs);
        m_pendingDropURLs.clear();
    });
    dialog->open();
}

// Keeps a copy of the row, as the answer comes after this call has returned and the model may have
// replaced its rows by then.
void RestoreImagesDemoView::confirmDelete(const App2RestoreImage& row) {
    m_imagePendingDelete = row;
    auto* alert = new QMessageBox(this);
    alert->setObjectName("restoreImages.deleteAlert");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Warning);
    // A file name that looks like markup must be shown as text and not be interpreted.
    alert->setTextFormat(Qt::PlainText);
    alert->setWindowTitle("Delete this restore image?");
    alert->setText("Delete this restore image?");
    alert->setInformativeText("\"" + platform::DisplayText::plain(row.filename) +
                              "\" will be permanently deleted.");
    QPushButton* remove = alert->addButton("Delete", QMessageBox::DestructiveRole);
    remove->setObjectName("restoreImages.deleteConfirmButton");
    platform::DestructiveStyle::apply(remove);
    QPushButton* cancel = alert->addButton("Cancel", QMessageBox::RejectRole);
    cancel->setObjectName("restoreImages.deleteCancelButton");
    // Enter falls on Cancel, and so does Escape through the reject role, so only a deliberate
    // press of Delete removes the file.
    alert->setDefaultButton(cancel);
    connect(alert, &QMessageBox::finished, this, [this, alert, remove] {
        if (alert->clickedButton() == remove && m_imagePendingDelete)
            m_store.deleteImage(*m_imagePendingDelete);
        m_imagePendingDelete.reset();
    });
    alert->open();
}

// Puts the text together as given; the caller cleans it with plainLines, which keeps the blank
// line before "Expected" and the break before "Actual".
QString RestoreImagesDemoView::verificationMessage(const QString& filename, const QString& expected,
                                                   const QString& actual) {
    return "The SHA-1 checksum for \"" + filename +
           "\" does not match the expected value from the feed.\n\nExpected: " + expected +
           "\nActual: " + actual;
}

// Brings the alert in line with the store's failure, and runs when one is set, replaced or
// cleared. At most one alert is up: the old one is taken down first, and a new one opens only if
// there is a failure.
void RestoreImagesDemoView::showVerificationAlert() {
    const auto& failure = m_store.verificationFailure();
    if (m_verificationAlert) {
        // The alert that was up answers nothing: its failure was answered elsewhere or replaced.
        m_verificationAlert->disconnect(this);
        // The disconnect has to come first: close() emits finished, and the handler would take
        // that as the answer "Keep".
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
    platform::DestructiveStyle::apply(trash);
    QPushButton* keep = alert->addButton("Keep", QMessageBox::RejectRole);
    keep->setObjectName("restoreImages.verificationKeepButton");
    alert->setDefaultButton(keep);
    // Copied for the handler, which runs long after the local reference is gone.
    const QString filename = failure->filename;
    connect(alert, &QMessageBox::finished, this, [this, alert, trash, filename] {
        // Forgotten before the store is told, because clearing the failure brings
        // showVerificationAlert back in, and that would otherwise close an alert that is already
        // finishing.
        if (m_verificationAlert == alert)
            m_verificationAlert = nullptr;
        const auto current = m_store.verificationFailure();
        if (!current || current->filename != filename)
            return;  // answered elsewhere, or replaced by a newer failure
        // Only the trash button discards the file; Keep, Escape and closing the box all keep it.
        if (alert->clickedButton() == trash)
            m_store.trashFailedImage(filename);
        else
            m_store.keepFailedImage(filename);
        m_store.setVerificationFailure(std::nullopt);
    });
    alert->open();
}

}  // namespace pelko::app
