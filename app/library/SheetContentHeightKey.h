#pragma once
// How a sheet's content reports its height: each watched view measures the height its layout
// wants at its current width, and the largest of them is the sheet's content height.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace pelko::app {

struct SheetContentHeightKey {
    static constexpr double defaultValue = 0;
    // Several reports combine into the largest.
    static void reduce(double& value, double next) {
        if (next >= value)
            value = next;
    }
};

class SheetContentHeightReporter : public QObject {
    Q_OBJECT
public:
    explicit SheetContentHeightReporter(QObject* parent = nullptr);

    // Measures `view` whenever its layout or width changes, from the next turn of the event loop on.
    void watch(QWidget* view);
    // The combined height of the watched views as they are laid out now.
    double value() const;
    static double measure(const QWidget& view);

signals:
    void heightChanged(double height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleReport();
    void report();

    std::vector<QPointer<QWidget>> m_views;
    double m_reported = SheetContentHeightKey::defaultValue;
    bool m_reportScheduled = false;
};

}  // namespace pelko::app
