#pragma once
// The Restore Images window: the rows of the one list model with their sizes, progress and
// actions, ".ipsw" files dropped onto the list imported after a confirmation, deletions confirmed,
// and a failed SHA-1 check answered with "Move to Trash" or "Keep". Only the rows in sight have a
// row view, so a feed of thousands of images opens as fast as one of a few.

#include "app/restore/App2RestoreImage.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QListView;
class QMessageBox;
class QMimeData;

namespace pelko::app {

class App2RestoreImageStore;
class RestoreImageListModel;
class RestoreImageRowView;

class RestoreImagesDemoView : public QWidget {
    Q_OBJECT
public:
    explicit RestoreImagesDemoView(App2RestoreImageStore& store, QWidget* parent = nullptr);

    // Takes the dropped data; false when it holds no file addresses. The ".ipsw" files among
    // them wait for the import confirmation.
    bool handleDrop(const QMimeData& data);
    const QStringList& pendingDropURLs() const { return m_pendingDropURLs; }
    bool isDropTarget() const { return m_isDropTarget; }
    // The row's view; made now when the row is out of sight (only rows in sight keep one).
    RestoreImageRowView* rowView(const QString& id);

    static QString verificationMessage(const QString& filename, const QString& expected,
                                       const QString& actual);
    static QString importDialogTitle(qsizetype count);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void listReset();
    // Gives the rows in sight (and a few beyond) their views and drops the others'.
    void showRowsInSight();
    RestoreImageRowView* makeRowView(int row);
    void placeRowViews();
    void rowsChanged(int first, int last);
    void setDropTarget(bool on);
    void showLoadingAndError();
    void confirmDelete(const App2RestoreImage& row);
    void showVerificationAlert();
    void showImportDialog();

    App2RestoreImageStore& m_store;
    QWidget* m_loading;
    QLabel* m_error;
    QListView* m_list;
    RestoreImageListModel* m_model;
    QHash<QString, QPointer<RestoreImageRowView>> m_rowViews;  // only rows in sight
    int m_scrollBeforeReset = 0;
    int m_shortestRowHeight = 1;
    bool m_isDropTarget = false;
    std::optional<App2RestoreImage> m_imagePendingDelete;
    QStringList m_pendingDropURLs;
    QMessageBox* m_verificationAlert = nullptr;
};

}  // namespace pelko::app
