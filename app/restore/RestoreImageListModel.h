#pragma once
// The rows of the Restore Images list: the store's images with their running downloads' status
// and, while a drag of files is over the list, the drop hint as the first row. A change that keeps
// the rows' order only touches the rows that changed, so a download's progress redraws one row
// however long the feed is.

#include "app/restore/App2RestoreImage.h"
#include "app/restore/App2RestoreImageStore.h"

#include <QAbstractListModel>
#include <QColor>
#include <QHash>

#include <optional>
#include <vector>

namespace pelko::app {

class RestoreImageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using Statuses = QHash<QString, App2RestoreImageStore::DownloadStatus>;
    static constexpr int idRole = Qt::UserRole;
    // The parts a row shows (see RestoreImageRowView::shapeOf), which decide its height.
    static constexpr int shapeRole = Qt::UserRole + 1;
    static const QString dropHintName;

    explicit RestoreImageListModel(QObject* parent = nullptr);

    void setImages(const std::vector<App2RestoreImage>& images, const Statuses& statuses);
    // Only the rows whose download status came, went or changed.
    void setStatuses(const Statuses& statuses);
    // The hint drawn in `accent` while a drag is over the list.
    void setDropHint(bool shown, const QColor& accent);

    std::optional<int> rowOf(const QString& id) const;
    // The image of a list row; none for the hint.
    const App2RestoreImage* imageAt(int row) const;
    std::optional<App2RestoreImageStore::DownloadStatus> statusAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    int firstImageRow() const { return m_showsHint ? 1 : 0; }
    // Tells the list about the rows (indexes into m_images) whose content changed; a row whose
    // shape changed makes the list lay its rows out again.
    void announce(const std::vector<std::size_t>& changed, bool shapeChanged);
    int shapeOf(std::size_t image) const;

    std::vector<App2RestoreImage> m_images;
    Statuses m_statuses;
    QHash<QString, std::size_t> m_indexOfID;
    bool m_showsHint = false;
    QColor m_accent;
};

}  // namespace pelko::app
