/*
 * Keeps the list's images, their download statuses and an id-to-index map in step, and tells the
 * view as little as each change allows. New contents are compared with the stored ones; rows that
 * differ are updated and passed to announce(), while another set or order of ids resets the model.
 * Indexes into m_images and list rows differ by one while the drop hint is shown, so conversions
 * go through firstImageRow().
 */
#include "app/restore/RestoreImageListModel.h"

#include "app/restore/RestoreImageRowView.h"
#include "platform/widgets/DropHintRow.h"

#include <QSet>

#include <algorithm>

namespace pelko::app {

const QString RestoreImageListModel::dropHintName = QStringLiteral("restoreImages.dropZone");

namespace {

// Compares ids only, so images with new contents but the same ids in the same places still count
// as the same order. Lists of different length are never equal.
bool sameOrder(const std::vector<App2RestoreImage>& a, const std::vector<App2RestoreImage>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const App2RestoreImage& x, const App2RestoreImage& y) { return x.id == y.id; });
}

}  // namespace

RestoreImageListModel::RestoreImageListModel(QObject* parent) : QAbstractListModel(parent) {}

void RestoreImageListModel::setImages(const std::vector<App2RestoreImage>& images, const Statuses& statuses) {
    if (!sameOrder(images, m_images)) {
        beginResetModel();
        m_images = images;
        m_statuses = statuses;
        // The map holds positions in m_images, so it is rebuilt whenever the order changes and
        // stays valid on the path below, which replaces images in place.
        m_indexOfID.clear();
        m_indexOfID.reserve(qsizetype(m_images.size()));
        for (std::size_t i = 0; i < m_images.size(); ++i)
            m_indexOfID.insert(m_images[i].id, i);
        endResetModel();
        return;
    }
    std::vector<std::size_t> changed;
    bool shapeChanged = false;
    for (std::size_t i = 0; i < m_images.size(); ++i) {
        const QString& id = m_images[i].id;
        // value() gives a default status for a missing id, so contains() is compared as well;
        // otherwise a download starting with a default status would go unnoticed.
        if (m_images[i] == images[i] && m_statuses.value(id) == statuses.value(id) &&
            m_statuses.contains(id) == statuses.contains(id))
            continue;
        // Taken before the image and status are replaced, to be compared with the shape
        // afterwards.
        const int before = shapeOf(i);
        m_images[i] = images[i];
        if (statuses.contains(id))
            m_statuses.insert(id, statuses.value(id));
        else
            m_statuses.remove(id);
        shapeChanged |= shapeOf(i) != before;
        changed.push_back(i);
    }
    announce(changed, shapeChanged);
}

void RestoreImageListModel::setStatuses(const Statuses& statuses) {
    // The union of old and new ids: an id found only in the old statuses is a download that has
    // gone and whose row must change too.
    QSet<QString> ids;
    for (auto it = m_statuses.cbegin(); it != m_statuses.cend(); ++it)
        ids.insert(it.key());
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        ids.insert(it.key());
    std::vector<std::size_t> changed;
    bool shapeChanged = false;
    for (const QString& id : ids) {
        const auto found = m_indexOfID.constFind(id);
        const auto now = statuses.constFind(id);
        const auto was = m_statuses.constFind(id);
        const bool same = (now == statuses.cend()) == (was == m_statuses.cend()) &&
                          (now == statuses.cend() || *now == *was);
        if (same)
            continue;
        // A status may belong to an id without a row. It is stored all the same, but there is no
        // row to announce.
        const std::optional<int> before =
            found == m_indexOfID.cend() ? std::nullopt : std::optional<int>(shapeOf(*found));
        if (now == statuses.cend())
            m_statuses.remove(id);
        else
            m_statuses.insert(id, *now);
        if (before) {
            shapeChanged |= shapeOf(*found) != *before;
            changed.push_back(*found);
        }
    }
    // The set yields ids in no particular order, while announce() finds neighbours only in
    // ascending indexes: 3, 1, 2 becomes 1, 2, 3 and goes out as one change.
    std::sort(changed.begin(), changed.end());
    announce(changed, shapeChanged);
}

void RestoreImageListModel::announce(const std::vector<std::size_t>& changed, bool shapeChanged) {
    if (changed.empty())
        return;
    // Rows keep their positions, so no persistent index has to be moved between the two layout
    // signals.
    if (shapeChanged)
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Runs of neighbouring rows go out as one change each.
    for (std::size_t start = 0; start < changed.size();) {
        // For changed indexes 1, 2 and 5 with the hint shown, the first run covers rows 2 to 3 and
        // the second row 6.
        std::size_t end = start;
        while (end + 1 < changed.size() && changed[end + 1] == changed[end] + 1)
            ++end;
        emit dataChanged(index(firstImageRow() + int(changed[start])),
                         index(firstImageRow() + int(changed[end])));
        start = end + 1;
    }
    if (shapeChanged)
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int RestoreImageListModel::shapeOf(std::size_t image) const {
    const auto status = m_statuses.constFind(m_images[image].id);
    return RestoreImageRowView::shapeOf(m_images[image],
                                        status == m_statuses.cend()
                                            ? std::nullopt
                                            : std::optional<App2RestoreImageStore::DownloadStatus>(*status));
}

void RestoreImageListModel::setDropHint(bool shown, const QColor& accent) {
    if (m_showsHint == shown)
        return;
    m_accent = accent;
    if (shown) {
        // rowCount() and firstImageRow() both follow m_showsHint, so it flips between the begin
        // and end calls, when the view expects the count to change.
        beginInsertRows({}, 0, 0);
        m_showsHint = true;
        endInsertRows();
    } else {
        beginRemoveRows({}, 0, 0);
        m_showsHint = false;
        endRemoveRows();
    }
}

std::optional<int> RestoreImageListModel::rowOf(const QString& id) const {
    const auto found = m_indexOfID.constFind(id);
    if (found == m_indexOfID.cend())
        return std::nullopt;
    return firstImageRow() + int(*found);
}

// The pointer leads into m_images and holds only until the images are next set. With the hint
// shown, row 0 gives index -1 and so null.
const App2RestoreImage* RestoreImageListModel::imageAt(int row) const {
    const int image = row - firstImageRow();
    if (image < 0 || image >= int(m_images.size()))
        return nullptr;
    return &m_images[std::size_t(image)];
}

std::optional<App2RestoreImageStore::DownloadStatus> RestoreImageListModel::statusAt(int row) const {
    const App2RestoreImage* image = imageAt(row);
    if (!image)
        return std::nullopt;
    const auto found = m_statuses.constFind(image->id);
    if (found == m_statuses.cend())
        return std::nullopt;
    return *found;
}

int RestoreImageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_images.size()) + firstImageRow();
}

QVariant RestoreImageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (m_showsHint && index.row() == 0)
        return platform::dropHintRowData(role, QStringLiteral("Drop .ipsw files to import"), dropHintName,
                                         m_accent);
    const App2RestoreImage* image = imageAt(index.row());
    if (!image)
        return {};
    // No display text: the row's own view draws the image over the list's row.
    switch (role) {
        case idRole:
            return image->id;
        case shapeRole:
            // imageAt() has already found this row, so the index is in range.
            return shapeOf(std::size_t(index.row() - firstImageRow()));
        case Qt::AccessibleTextRole:
            return image->filename;
        default:
            return {};
    }
}

Qt::ItemFlags RestoreImageListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

}  // namespace pelko::app
