#pragma once
// The feedback over the VM while files are dragged onto it: a dark layer with a dashed frame, a
// download symbol and "Drop files to send to VM".

#include <QWidget>

namespace pelko::helper {

class DropZoneOverlayView : public QWidget {
    Q_OBJECT

public:
    static inline const QString dropText = QStringLiteral("Drop files to send to VM");

    explicit DropZoneOverlayView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace pelko::helper
