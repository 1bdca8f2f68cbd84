#pragma once
// The rows of the library list: the store's VMs in display order (by name, case-insensitive,
// equal names in the store's order) and, while a drag of files is over the list, the drop hint
// as the first row of an empty list or after the last VM. Sort keys are made when the store
// changes, never while painting; a change that keeps the order only touches the changed rows.

#include "app/shell/App2VM.h"

#include <QAbstractListModel>
#include <QColor>
#include <QHash>

#include <optional>
#include <vector>

namespace pelko::app {

class VMListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int idRole = Qt::UserRole;
    static const QString dropHintName;

    explicit VMListModel(QObject* parent = nullptr);

    void setVMs(const std::vector<App2VM>& storeRows);
    // The hint drawn in `accent` while a drag is over the list.
    void setDropHint(bool shown, const QColor& accent);

    const std::vector<App2VM>& displayOrder() const { return m_rows; }
    // The list row of a VM, or none.
    std::optional<int> rowOf(const QUuid& id) const;
    // The VM of a list row; none for the hint.
    const App2VM* vmAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    int firstVMRow() const { return m_showsHint && m_rows.empty() ? 1 : 0; }
    bool isHint(int row) const;

    std::vector<App2VM> m_rows;
    QHash<QUuid, int> m_rowOfID;  // index into m_rows
    bool m_showsHint = false;
    QColor m_accent;
};

}  // namespace pelko::app
