#pragma once
// The rows of an editor's list, one under the other with an indented divider between two rows
// and none after the last; they scroll when there are more than the window has room for.

#include <QScrollArea>

#include <vector>

class QVBoxLayout;

namespace pelko::platform {

class RowList : public QScrollArea {
    Q_OBJECT

public:
    explicit RowList(QWidget* parent = nullptr);

    // Takes the rows in order. The old rows are hidden and deleted once control is back in the
    // event loop, since one of them may be running the click that asked for the new list.
    void setRows(const std::vector<QWidget*>& rows, int dividerInset);

private:
    QWidget* m_rows;
    QVBoxLayout* m_layout;
};

}  // namespace pelko::platform
