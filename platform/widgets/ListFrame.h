#pragma once
// The frame of the editors' lists: a rounded rectangle (radius 8) filled with the window
// background and outlined inside its edge by a 1-point separator line.

#include <QFrame>

namespace pelko::platform {

class ListFrame : public QFrame {
    Q_OBJECT

public:
    explicit ListFrame(QWidget* parent = nullptr);

    // A 1-point line across the frame, indented by `leadingInset` from its leading edge.
    static QWidget* makeDivider(int leadingInset, QWidget* parent = nullptr);
    static QColor separatorColor(const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace pelko::platform
