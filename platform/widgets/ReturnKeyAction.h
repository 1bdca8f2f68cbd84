#pragma once
// Return (or Enter) in a text field runs one action and goes no further: in a dialog the key
// would also press the default button.

#include <QObject>

#include <functional>

class QWidget;

namespace pelko::platform {

class ReturnKeyAction : public QObject {
    Q_OBJECT

public:
    // The field owns what this installs.
    static void install(QWidget* field, std::function<void()> action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ReturnKeyAction(QWidget* field, std::function<void()> action);

    std::function<void()> m_action;
};

}  // namespace pelko::platform
