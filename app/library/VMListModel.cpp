/*
 * Turns the store's VMs into list rows and tells attached views about each change as narrowly as
 * it can. setVMs sorts a copy of the rows, then either resets the model and rebuilds the id lookup
 * or replaces the changed rows in place. The hint is not stored among the VMs: it is a flag, and
 * its row is worked out from that flag and the number of VMs. m_rowOfID therefore holds plain
 * indexes into m_rows, and firstVMRow turns them into list rows.
 */
#include "app/library/VMListModel.h"

#include "platform/widgets/DropHintRow.h"

#include <QCollator>

#include <algorithm>

namespace pelko::app {

const QString VMListModel::dropHintName = QStringLiteral("vmList.dropHint");

namespace {

// Sorts small pairs of key and original index, so each name is collated once and the VMs are
// copied only at the end. For "beta", "Alpha" the sorted pairs carry the indexes 1, 0, and the
// rows are copied in that order.
std::vector<App2VM> sortedByName(const std::vector<App2VM>& rows) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<std::pair<QCollatorSortKey, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keys.emplace_back(collator.sortKey(rows[i].name), i);
    // Must be stable: names that compare equal, such as "dev" and "Dev", would otherwise be free
    // to swap.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    std::vector<App2VM> sorted;
    sorted.reserve(rows.size());
    for (const auto& key : keys)
        sorted.push_back(rows[key.second]);
    return sorted;
}

// Compares ids only, so a new status or a rename that moves nothing still counts as the same
// order. An added or removed VM makes the lengths differ, which this form of std::equal reports as
// false.
bool sameOrder(const std::vector<App2VM>& a, const std::vector<App2VM>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const App2VM& x, const App2VM& y) { return x.id == y.id; });
}

}  // namespace

VMListModel::VMListModel(QObject* parent) : QAbstractListModel(parent) {}

void VMListModel::setVMs(const std::vector<App2VM>& storeRows) {
    std::vector<App2VM> sorted = sortedByName(storeRows);
    if (!sameOrder(sorted, m_rows)) {
        beginResetModel();
        m_rows = std::move(sorted);
        // The lookup is rebuilt before endResetModel, because views may ask for rows as soon as
        // that signal arrives.
        m_rowOfID.clear();
        m_rowOfID.reserve(qsizetype(m_rows.size()));
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            m_rowOfID.insert(m_rows[i].id, int(i));
        endResetModel();
        return;
    }
    // Here both lists have the same ids in the same places, so they have equal length and
    // m_rowOfID stays right.
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i] == sorted[i])
            continue;
        // Stored before the signal, since a view may read the new value from within it.
        m_rows[i] = std::move(sorted[i]);
        const QModelIndex changed = index(firstVMRow() + int(i));
        emit dataChanged(changed, changed);
    }
}

// A repeated call with the same state returns early; otherwise it would announce a second hint row
// or the removal of one that is not there.
void VMListModel::setDropHint(bool shown, const QColor& accent) {
    if (m_showsHint == shown)
        return;
    m_accent = accent;
    // With two VMs in rows 0 and 1 the hint takes row 2; with none it takes row 0.
    const int row = m_rows.empty() ? 0 : int(m_rows.size());
    if (shown) {
        // Qt needs the row count to change between the begin and end calls, so the flag that
        // rowCount reads flips exactly there.
        beginInsertRows({}, row, row);
        m_showsHint = true;
        endInsertRows();
    } else {
        beginRemoveRows({}, row, row);
        m_showsHint = false;
        endRemoveRows();
    }
}

std::optional<int> VMListModel::rowOf(const QUuid& id) const {
    const auto found = m_rowOfID.constFind(id);
    if (found == m_rowOfID.cend())
        return std::nullopt;
    return firstVMRow() + *found;
}

// The pointer leads into m_rows, so it must not be kept across a setVMs call. When only the hint
// is shown, firstVMRow is 1 and row 0 gives index -1, which also yields null.
const App2VM* VMListModel::vmAt(int row) const {
    const int vmIndex = row - firstVMRow();
    if (isHint(row) || vmIndex < 0 || vmIndex >= int(m_rows.size()))
        return nullptr;
    return &m_rows[std::size_t(vmIndex)];
}

bool VMListModel::isHint(int row) const {
    return m_showsHint && row == (m_rows.empty() ? 0 : int(m_rows.size()));
}

// The list is flat: a valid parent has no children, so only the root reports rows.
int VMListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size()) + (m_showsHint ? 1 : 0);
}

QVariant VMListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (isHint(index.row()))
        return platform::dropHintRowData(role,
                                         m_rows.empty() ? QStringLiteral("Drop .PelkoVM bundles here")
                                                        : QStringLiteral("Release to add .PelkoVM bundles"),
                                         dropHintName, m_accent);
    const App2VM* vm = vmAt(index.row());
    if (!vm)
        return {};
    // No display text: the row's own view draws the VM over the list's row.
    switch (role) {
        case idRole:
            return vm->id;
        case Qt::AccessibleTextRole:
            return vm->name;
        default:
            return {};
    }
}

// The hint is enabled but cannot be selected, so a selection holds only VM rows.
Qt::ItemFlags VMListModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return isHint(index.row()) ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

}  // namespace pelko::app
