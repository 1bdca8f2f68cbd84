#pragma once
// The remove control of a list row: a borderless "minus.circle.fill" that turns the destructive
// red while the pointer is over it and is the secondary text colour otherwise; a click runs the
// one action it was made with. Both applications' port-forward and shared-folder editors use it.

#include <QAbstractButton>

#include <functional>

namespace pelko::platform {

class RemoveButtonView : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr const char* symbolName = "minus.circle.fill";

    explicit RemoveButtonView(std::function<void()> action, QWidget* parent = nullptr);

    bool isHovered() const { return m_isHovered; }
    // The colour the symbol is drawn in now.
    QColor symbolColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovered(bool hovered);

    std::function<void()> m_action;
    bool m_isHovered = false;
};

// The shared-folder rows' remove control: the same control under the name those rows use.
class FolderRemoveButtonView : public RemoveButtonView {
    Q_OBJECT

public:
    using RemoveButtonView::RemoveButtonView;
};

}  // namespace pelko::platform
