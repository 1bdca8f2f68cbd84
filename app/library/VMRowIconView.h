#pragma once
// The 64-point picture box of a VM row: the bundle's "icon.png", looked up each time it is
// painted (decoded off the main thread when the file changed), else the "desktopcomputer" symbol.

#include <QWidget>

namespace pelko::app {

class VMRowIconView : public QWidget {
    Q_OBJECT
public:
    explicit VMRowIconView(QString bundlePath, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Whether the box shows the bundle's own picture now.
    bool showsPicture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_bundlePath;
};

}  // namespace pelko::app
