#pragma once
// The Restore Images window: the rows of the one list model with their sizes, progress and
// actions, ".ipsw" files dropped onto the list imported after a confirmation, deletions confirmed,
// and a failed SHA-1 check answered with "Move to Trash" or "Keep".

#include "app/restore/App2RestoreImage.h"

#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QMessageBox;
class QMimeData;

namespace pelko::app {

class App2RestoreImageStore;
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

    static QString verificationMessage(const QString& filename, const QString& expected,
                                       const QString& actual);
    static QString importDialogTitle(qsizetype count);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildRows();
    void refreshRows();
    void setDropTarget(bool on);
    void showLoadingAndError();
    void confirmDelete(const App2RestoreImage& row);
    void showVerificationAlert();
    void showImportDialog();

    App2RestoreImageStore& m_store;
    QWidget* m_loading;
    QLabel* m_error;
    QListWidget* m_list;
    std::vector<RestoreImageRowView*> m_rows;
    bool m_isDropTarget = false;
    std::optional<App2RestoreImage> m_imagePendingDelete;
    QStringList m_pendingDropURLs;
    QMessageBox* m_verificationAlert = nullptr;
};

}  // namespace pelko::app
