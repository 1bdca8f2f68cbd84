#pragma once
// A list whose rows are views of their own (index widgets, see RowViews.h) that take the list's
// width. Left to itself, the list places those views from its last layout when its width changes,
// so a narrower list keeps them at their old width, their right ends cut off, until something else
// lays the rows out again: here the rows are laid out at once with every change of width.

#include <QListView>

namespace pelko::platform {

class RowViewList : public QListView {
    Q_OBJECT

public:
    explicit RowViewList(QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace pelko::platform
