/*
 * Checks the list model through its public calls: where the hint row stands, and which signals a
 * change of the VMs sends. The VMs are passed in store order and read back in display order, so
 * the expected row numbers differ from the positions in the input.
 */
#include "app/library/VMListModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace pelko::app {
namespace {

// Each call makes a new random id, so a test that wants the same VM again must keep the value and
// edit it.
App2VM row(const char* name) {
    return App2VM{.id = QUuid::createUuid(), .name = name, .status = "Stopped", .installed = true};
}

// VM rows are read through vmAt because the model gives them no display text; only the hint, for
// which vmAt is null, is read through DisplayRole.
QStringList texts(const VMListModel& model) {
    QStringList shown;
    for (int i = 0; i < model.rowCount(); ++i) {
        const QModelIndex index = model.index(i);
        shown << (model.vmAt(i) ? model.vmAt(i)->name : index.data(Qt::DisplayRole).toString());
    }
    return shown;
}

TEST(VMListModel, TheDropHintLeadsAnEmptyListAndFollowsTheLastRow) {
    VMListModel model;
    model.setDropHint(true, Qt::blue);
    EXPECT_EQ(texts(model), QStringList{"Drop .PelkoVM bundles here"});
    EXPECT_FALSE(model.flags(model.index(0)) & Qt::ItemIsSelectable);
    model.setDropHint(false, Qt::blue);
    EXPECT_EQ(model.rowCount(), 0);

    model.setVMs({row("beta"), row("Alpha")});
    model.setDropHint(true, Qt::blue);
    EXPECT_EQ(texts(model), (QStringList{"Alpha", "beta", "Release to add .PelkoVM bundles"}));
    EXPECT_EQ(model.index(2).data(Qt::AccessibleTextRole), VMListModel::dropHintName);
    model.setDropHint(false, Qt::blue);
    EXPECT_EQ(texts(model), (QStringList{"Alpha", "beta"}));
}

TEST(VMListModel, AChangeThatKeepsTheOrderTouchesOnlyTheChangedRows) {
    VMListModel model;
    std::vector<App2VM> rows{row("beta"), row("Alpha"), row("gamma")};
    model.setVMs(rows);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Position 0 in the store's order is "beta", which is display row 1.
    rows[0].status = "Running";
    model.setVMs(rows);
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().front().value<QModelIndex>().row(), 1);  // beta, after Alpha
    EXPECT_EQ(model.vmAt(1)->status, "Running");

    // "Aardvark" sorts before "Alpha", so this VM goes from row 2 to row 0. The ids then stand in
    // another order, and that calls for a reset instead of a dataChanged.
    rows[2].name = "Aardvark";  // a rename moves the row
    model.setVMs(rows);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(texts(model), (QStringList{"Aardvark", "Alpha", "beta"}));
    EXPECT_EQ(model.rowOf(rows[2].id), 0);
    EXPECT_FALSE(model.rowOf(QUuid::createUuid()));
}

}  // namespace
}  // namespace pelko::app
