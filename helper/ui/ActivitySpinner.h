#pragma once
// A large indeterminate spinner (Qt Widgets has none): twelve spokes turning while animating.

#include <QWidget>

namespace pelko::helper {

class ActivitySpinner : public QWidget {
    Q_OBJECT

public:
    explicit ActivitySpinner(QWidget* parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer != 0; }

    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int m_timer = 0;
    int m_step = 0;
};

}  // namespace pelko::helper
