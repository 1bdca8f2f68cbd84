#pragma once
// One row of the Folders menu: a folder symbol and the folder's name, highlighted in the
// selection colour (icon and text white) while the pointer is over it; a click reveals it.

#include <QSize>
#include <QWidget>

class QLabel;

namespace pelko::helper {

class SharedFolderMenuRow : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize iconSize{16, 16};

    SharedFolderMenuRow(const QString& title, const QString& path, QWidget* parent = nullptr);

    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool highlighted);

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_icon;
    QLabel* m_title;
    bool m_highlighted = false;
};

}  // namespace pelko::helper
