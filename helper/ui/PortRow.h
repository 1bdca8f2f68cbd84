#pragma once
// One row of the helper's port popovers: the "powerplug" symbol, the forward as
// "<process> <host port>→<guest port>", a button that copies the forward's local address and one
// that removes or blocks it. Each button carries a port as its tag.

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <optional>

class QAbstractButton;
class QToolButton;

namespace pelko::helper {

class PortRow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* tagProperty = "tag";
    static constexpr std::chrono::milliseconds copiedFeedbackDuration{800};

    PortRow(std::uint16_t hostPort, std::uint16_t guestPort, const std::optional<QString>& processName,
            std::uint16_t copyTag, std::uint16_t removeTag);

    QToolButton* copyButton() const { return m_copyButton; }
    QToolButton* removeButton() const { return m_removeButton; }

    // "node 3000→3000", or "8080→80" without a process name.
    static QString text(std::uint16_t hostPort, std::uint16_t guestPort,
                        const std::optional<QString>& processName);
    static std::uint16_t tagOf(const QObject* button);

    // Puts "http://localhost:<port>" on the clipboard and shows the "checkmark" symbol on the
    // button for a moment before its own symbol comes back.
    static void copyLocalAddress(QAbstractButton* button, std::uint16_t hostPort);

private:
    QToolButton* m_copyButton;
    QToolButton* m_removeButton;
};

}  // namespace pelko::helper
