#pragma once
// Runs the helper's modal alerts. Where nobody can see one (an offscreen or minimal display, as
// over ssh or from a service), the alert is written to standard error and takes its default
// answer, instead of waiting for ever on a click that cannot come.

class QAbstractButton;
class QMessageBox;

namespace pelko::helper {

class AlertRunner {
public:
    AlertRunner() = delete;

    // An automation that answers alerts on a display nobody sees (a test's answerer) counts itself
    // in this application property while it is there.
    static constexpr const char* attendantsProperty = "alertAttendants";

    static bool someoneCanAnswer();
    // The alert's default button, else its escape button, else its one button; else its first
    // accepting button, else its first.
    static QAbstractButton* defaultAnswer(const QMessageBox& alert);
    // The button that answered the alert (nullptr when it was closed without one). Its texts, which
    // often name a bundle, a folder or a guest's file, are shown as they read, never as markup.
    static QAbstractButton* run(QMessageBox& alert);
};

}  // namespace pelko::helper
