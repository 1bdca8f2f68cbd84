#pragma once
// Answers the next modal message box of this process from within its own event loop: records
// what it showed, sets its check box, then clicks the named button. While it is there, the
// offscreen display counts as attended, so the helper shows its alerts.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

namespace pelko::helper::testing {

struct ShownMessageBox {
    QString text;
    QString informativeText;
    // In the order the platform's layout shows them.
    QStringList buttons;
    QString defaultButton;
    std::optional<QString> checkBoxText;
    bool checkBoxChecked = false;
};

class MessageBoxAnswerer : public QObject {
public:
    // Polls until a message box is modal, then answers it once.
    explicit MessageBoxAnswerer(QString button, std::optional<bool> checkBox = std::nullopt);
    ~MessageBoxAnswerer() override;

    bool answered() const { return m_shown.has_value(); }
    // What the box showed (the check box state before it was changed).
    const std::optional<ShownMessageBox>& shown() const { return m_shown; }

private:
    static void countAttendant(int change);
    void poll();

    QString m_button;
    std::optional<bool> m_checkBox;
    QTimer m_timer;
    std::optional<ShownMessageBox> m_shown;
};

}  // namespace pelko::helper::testing
