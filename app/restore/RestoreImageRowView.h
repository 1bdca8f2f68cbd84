#pragma once
// One row of the Restore Images window: version and build, name, compatibility warning, the size
// or the running download's progress, and the action that fits the row.

#include "app/restore/App2RestoreImage.h"
#include "app/restore/App2RestoreImageStore.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QMenu;

namespace pelko::platform {
class ElidingLabel;
}

namespace pelko::app {

class RestoreImageRowView : public QWidget {
    Q_OBJECT
public:
    explicit RestoreImageRowView(QWidget* parent = nullptr);

    void show(const App2RestoreImage& row,
              const std::optional<App2RestoreImageStore::DownloadStatus>& status);
    const App2RestoreImage& row() const { return m_row; }
    // "Show in Files", a divider, "Delete": the action menu of a downloaded row, also its context menu.
    QMenu* downloadedMenu() const { return m_menu; }
    // "Keep", a divider, "Move to Trash": the answers to a failed check, for a row whose download waits for
    // one.
    QMenu* unverifiedMenu() const { return m_unverifiedMenu; }

    // Which of its optional lines a row shows (a warning, progress, a notice, an error): rows of one
    // shape are of one height.
    static int shapeOf(const App2RestoreImage& row,
                       const std::optional<App2RestoreImageStore::DownloadStatus>& status);
    // "<written> / <total> · <speed>" of a running download.
    static QString progressText(const App2RestoreImageStore::DownloadStatus& status);

signals:
    void toggleRequested(const pelko::app::App2RestoreImage& row);
    void revealRequested(const pelko::app::App2RestoreImage& row);
    void deleteRequested(const pelko::app::App2RestoreImage& row);
    void keepRequested(const pelko::app::App2RestoreImage& row);
    void trashRequested(const pelko::app::App2RestoreImage& row);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    App2RestoreImage m_row;
    QLabel* m_title;
    QLabel* m_name;
    QWidget* m_warning;
    // Shortened at its end where the row is too narrow for it.
    platform::ElidingLabel* m_warningText;
    QProgressBar* m_progress;
    QLabel* m_progressText;
    QLabel* m_size;
    QLabel* m_notice;
    QLabel* m_error;
    QPushButton* m_button;
    QToolButton* m_menuButton;
    QMenu* m_menu;
    QMenu* m_unverifiedMenu;
};

}  // namespace pelko::app
