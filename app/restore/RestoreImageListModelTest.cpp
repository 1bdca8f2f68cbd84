/*
 * Checks which signals the list model sends for a change, and that its rows match the data
 * afterwards. The first test drives one model through a chain of changes, each building on the
 * state the previous one left, and counts signals with fresh spies per step. The second shows and
 * hides the drop hint and checks how rows and ids map to each other.
 */
#include "app/restore/RestoreImageListModel.h"

#include <QSignalSpy>

#include <functional>

#include <gtest/gtest.h>

namespace pelko::app {
namespace {

using Status = App2RestoreImageStore::DownloadStatus;
using Statuses = RestoreImageListModel::Statuses;

// Leaves out warnings, errors and partial data, so these rows start with none of their optional
// lines.
std::vector<App2RestoreImage> imagesNamed(std::initializer_list<const char*> ids) {
    std::vector<App2RestoreImage> images;
    for (const char* id : ids) {
        App2RestoreImage image;
        image.id = id;
        image.filename = QString(id) + ".ipsw";
        image.sizeDescription = "Not downloaded";
        images.push_back(image);
    }
    return images;
}

// A spy counts from its construction, so one made after the model is filled does not see the reset
// that filling causes.
struct Spies {
    explicit Spies(RestoreImageListModel& model)
        : changed(&model, &QAbstractItemModel::dataChanged),
          relaid(&model, &QAbstractItemModel::layoutChanged),
          reset(&model, &QAbstractItemModel::modelReset) {}
    // The first and last row of each change.
    std::vector<std::pair<int, int>> changedRows() const {
        std::vector<std::pair<int, int>> rows;
        // dataChanged carries the top left and bottom right index as its first two arguments.
        for (const QList<QVariant>& change : changed)
            rows.emplace_back(change[0].toModelIndex().row(), change[1].toModelIndex().row());
        return rows;
    }
    QSignalSpy changed;
    QSignalSpy relaid;
    QSignalSpy reset;
};

// A download's progress touches its own row only, however many rows there are; a row that shows
// another set of lines lays the list out again, and only a change of rows resets it.
TEST(RestoreImageListModelTest, ChangesTouchOnlyTheRowsThatChanged) {
    RestoreImageListModel model;
    auto images = imagesNamed({"a", "b", "c", "d"});
    model.setImages(images, {});
    ASSERT_EQ(model.rowCount(), 4);

    // Each case edits the shared images and statuses in place and lists the row ranges and the
    // relayout it expects.
    struct ChangeCase {
        const char* what;
        bool statusesOnly;  // told as the store tells a progress tick, else as a change of its rows
        std::function<void(std::vector<App2RestoreImage>&, Statuses&)> change;
        std::vector<std::pair<int, int>> rows;
        bool relaid;
    };
    // The order matters. By RestoreImageRowView::shapeOf, row 1 goes from shape 0 to 2 when the
    // download starts, stays at 2 as it progresses, becomes 6 with the notice and 8 when the
    // status gives way to an error. Only the steps that alter this number expect a relayout.
    const ChangeCase cases[] = {
        {"a download starts", true, [](auto&, Statuses& s) { s.insert("b", Status{}); }, {{1, 1}}, true},
        {"it progresses", true, [](auto&, Statuses& s) { s["b"].bytesWritten = 1024; }, {{1, 1}}, false},
        {"a notice appears",
         true,
         [](auto&, Statuses& s) { s["b"].notice = "Started over."; },
         {{1, 1}},
         true},
        {"nothing changes", true, [](auto&, Statuses&) {}, {}, false},
        {"two neighbours change",
         false,
         [](std::vector<App2RestoreImage>& i, Statuses&) {
             // Rows 2 and 3 are adjacent, so a single change covering both is expected. Row 1
             // still has its status here and must not be announced.
             i[2].sizeDescription = "1 GB downloaded (partial)";
             i[3].sizeDescription = "2 GB downloaded (partial)";
         },
         {{2, 3}},
         false},
        {"it fails with an error",
         false,
         [](std::vector<App2RestoreImage>& i, Statuses& s) {
             // Status and error change together, so this goes through setImages() and must give
             // one change, not two.
             s.remove("b");
             i[1].downloadError = "The disk is full.";
         },
         {{1, 1}},
         true},
    };
    Statuses statuses;
    for (const ChangeCase& c : cases) {
        Spies spies(model);
        c.change(images, statuses);
        if (c.statusesOnly)
            model.setStatuses(statuses);
        else
            model.setImages(images, statuses);
        EXPECT_EQ(spies.changedRows(), c.rows) << c.what;
        EXPECT_EQ(spies.relaid.size(), c.relaid ? 1 : 0) << c.what;
        EXPECT_EQ(spies.reset.size(), 0) << c.what;
        // Reads every row back, so a row that changed without being stored, or was stored in the
        // wrong place, fails too.
        for (int row = 0; row < model.rowCount(); ++row) {
            EXPECT_EQ(*model.imageAt(row), images[std::size_t(row)]) << c.what;
            EXPECT_EQ(model.statusAt(row).has_value(), statuses.contains(images[std::size_t(row)].id))
                << c.what;
        }
    }
    EXPECT_EQ(model.statusAt(1), std::nullopt);

    Spies spies(model);
    // Dropping "b" changes the ids, so this takes the reset path. The index map must be rebuilt:
    // "d" moves from row 3 to 2 and "b" is no longer found.
    model.setImages(imagesNamed({"a", "c", "d"}), {});
    EXPECT_EQ(spies.reset.size(), 1);
    EXPECT_EQ(model.rowOf("d"), 2);
    EXPECT_EQ(model.rowOf("b"), std::nullopt);
}

// The drop hint comes first while a drag is over the list and the rows move down under it.
TEST(RestoreImageListModelTest, TheDropHintIsTheFirstRowWhileShown) {
    RestoreImageListModel model;
    model.setImages(imagesNamed({"a", "b"}), {});
    model.setDropHint(true, Qt::blue);
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.index(0).data(Qt::AccessibleTextRole), RestoreImageListModel::dropHintName);
    // The hint has no image behind it, and "b", at index 1, is found at row 2 until the hint goes.
    EXPECT_EQ(model.imageAt(0), nullptr);
    EXPECT_EQ(model.imageAt(1)->id, "a");
    EXPECT_EQ(model.rowOf("b"), 2);
    EXPECT_EQ(model.index(2).data(RestoreImageListModel::idRole), "b");
    model.setDropHint(false, Qt::blue);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.rowOf("b"), 1);
}

}  // namespace
}  // namespace pelko::app
