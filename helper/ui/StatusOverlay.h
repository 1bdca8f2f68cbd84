#pragma once
// The dark layer over the VM while it starts, resumes or is being suspended: a spinner, a white
// message and, for plain information, an "OK" button that fades it away. Fades take 0.2 s.

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace pelko::helper {

class ActivitySpinner;

class StatusOverlay : public QWidget {
    Q_OBJECT

public:
    class OverlayState {
    public:
        enum class Kind { error, info, hidden, starting, suspending };

        static OverlayState error(QString message) { return {Kind::error, std::move(message)}; }
        static OverlayState info(QString message) { return {Kind::info, std::move(message)}; }
        static OverlayState hidden() { return {Kind::hidden, {}}; }
        static OverlayState starting() { return {Kind::starting, {}}; }
        static OverlayState suspending() { return {Kind::suspending, {}}; }

        Kind kind() const { return m_kind; }
        const QString& message() const { return m_message; }

        bool operator==(const OverlayState&) const = default;

    private:
        OverlayState(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}
        Kind m_kind;
        QString m_message;
    };

    explicit StatusOverlay(QWidget* parent = nullptr);

    const OverlayState& currentState() const { return m_currentState; }
    // Stores the state and shows it: hidden fades out; starting and suspending show their text
    // with the spinner; info and error show the message with the "OK" button.
    void setCurrentState(OverlayState state);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void show(const QString& message, bool showSpinner, bool showDismiss);
    void hide();
    void dismissTapped();

    ActivitySpinner* m_spinner;
    QLabel* m_messageLabel;
    QPushButton* m_dismissButton;
    OverlayState m_currentState = OverlayState::hidden();
};

}  // namespace pelko::helper
