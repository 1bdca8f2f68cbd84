#pragma once
// The library window: the VM rows in name order, the Create and Images buttons, the VM menus,
// renaming in place, drops of bundles, the start-failure notice, and the confirmations and error
// alerts of the commands. Sheets and alerts are open exactly while their pending field holds a
// value. Publishes the selected VM and its two actions to the menu bar.

#include "app/library/SheetPresenter.h"
#include "app/library/VMActions.h"
#include "app/shell/FocusedValues.h"
#include "app/shell/LibraryWindow.h"

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QUuid>

#include <optional>
#include <utility>

class QListView;
class QMimeData;

namespace pelko::app {

class App2AppDelegate;
class App2VMStore;
class StartErrorOverlay;
class VMListModel;
class VMRowView;

class VMListDemoView : public LibraryWindow {
    Q_OBJECT
public:
    using PendingSnapshot = std::pair<App2VM, QString>;

    VMListDemoView(App2VMStore& store, App2AppDelegate& delegate, SceneOpener* scenes = nullptr,
                   QWidget* parent = nullptr);
    ~VMListDemoView() override;

    // The sheets open through the presenter; without one their commands open nothing.
    void setSheetPresenter(SheetPresenter* presenter) { m_sheets = presenter; }

    FocusedValues focusedValues() const override;

    // The rows in display order: by name, case-insensitive, equal names in the store's order.
    const std::vector<App2VM>& displayOrder() const;
    std::optional<App2VM> selectedVM() const;
    // The row's view; made now when the row is out of sight (only rows in sight keep one).
    VMRowView* rowView(const QUuid& id);
    // The callbacks a row and its menu get for one VM.
    VMActions actionsFor(const App2VM& vm);
    RenameActions renameActionsFor(const App2VM& vm);

    // A drop of files: local bundle paths are added in one go; false when it carries none.
    bool handleDrop(const QMimeData* data);
    bool isDropTarget() const { return m_isDropTarget; }

    // The commands of the rows and menus.
    void start(const App2VM& vm, bool recovery);
    void terminateAtOnce(const App2VM& vm);
    // Suspended: a Terminate discards its saved state.
    static bool holdsSavedState(const App2VM& vm);
    void commitRename(const App2VM& vm, const QString& newName);
    void requestTerminateConfirmation(const App2VM& vm);
    void showCreateSheet();

    // The alert open now, if any.
    QMessageBox* openAlert() const { return m_alert && m_alert->isVisible() ? m_alert.data() : nullptr; }

signals:
    // A snapshot revert or delete ran off the main thread and its result is shown.
    void snapshotCommandFinished();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void storeChanged();
    void listReset();
    // Gives the rows in sight (and a few beyond) their views and drops the others'.
    void showRowsInSight();
    VMRowView* makeRowView(int row);
    void rowsChanged(int first, int last);
    void setDropTarget(bool target);
    void setSelectedVMID(const std::optional<QUuid>& id);
    void setRenamingVMID(const std::optional<QUuid>& id);
    void showStartError();
    void showListContextMenu(const QPoint& position);
    void presentSheet(SheetPresenter::Sheet sheet, std::optional<App2VM>& field, const App2VM& vm);
    void applyUITestingSize();

    // Confirmations and alerts.
    QMessageBox* makeAlert(const QString& objectName, const QString& title, const QString& message);
    void confirm(const QString& objectName, const QString& title, const QString& message,
                 const QString& destructiveTitle, std::function<void()> perform,
                 std::function<void()> closed);
    void showError(const QString& objectName, const QString& title, const QString& message,
                   std::function<void()> closed = {});
    // What a revert drops of the guest's working copy, said once the revert is done.
    void showDropped(const QString& sentence);
    void confirmDelete();
    void confirmTerminate();
    void confirmRevertSnapshot();
    void confirmDeleteSnapshot();
    void performSnapshotCommand(const App2VM& vm, const QString& subcommand, const QString& snapshotName);

    App2VMStore& m_store;
    App2AppDelegate& m_delegate;
    SceneOpener* m_scenes = nullptr;
    SheetPresenter* m_sheets = nullptr;
    QListView* m_list = nullptr;
    VMListModel* m_model = nullptr;
    int m_rowHeight = 0;
    QHash<QUuid, QPointer<VMRowView>> m_rowViews;  // only rows in sight, and the one being renamed
    int m_scrollBeforeReset = 0;
    QWidget* m_listArea = nullptr;
    StartErrorOverlay* m_startError = nullptr;
    QPointer<QMessageBox> m_alert;

    // The window's state; each pending value is a copy of the row taken when the user asked.
    std::optional<QUuid> m_selectedVMID;
    bool m_isShowingCreateSheet = false;
    std::optional<App2VM> m_vmPendingDelete;
    std::optional<App2VM> m_vmPendingTerminate;
    bool m_isDropTarget = false;
    std::optional<App2VM> m_vmForSnapshot;
    std::optional<PendingSnapshot> m_snapshotToRevert;
    std::optional<PendingSnapshot> m_snapshotToDelete;
    std::optional<App2VM> m_vmToEdit;
    std::optional<App2VM> m_vmToInstall;
    std::optional<QUuid> m_renamingVMID;
    std::optional<QString> m_renameErrorMessage;
    std::optional<App2VM> m_vmToClone;
};

}  // namespace pelko::app
