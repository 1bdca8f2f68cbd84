#pragma once
// The helper's one application object: looks at input before the normal dispatch (popover
// routing, quit and hide capture), owns the terminate path that asks its delegate first, and
// takes SIGTERM, SIGINT and SIGHUP down that same path.

#include "helper/runtime/ApplicationDelegate.h"
#include "helper/runtime/HelperEventFilter.h"

#include <QApplication>

namespace pelko::helper {

class TerminationSignalNotifier;

class HelperApplication : public QApplication {
    Q_OBJECT

public:
    HelperApplication(int& argc, char** argv);
    ~HelperApplication() override;

    // The running application when it is a HelperApplication, else nullptr.
    static HelperApplication* instance();

    bool captureQuitEnabled() const { return m_eventFilter.captureQuitEnabled(); }
    void setCaptureQuitEnabled(bool enabled) { m_eventFilter.setCaptureQuitEnabled(enabled); }
    bool captureHideEnabled() const { return m_eventFilter.captureHideEnabled(); }
    void setCaptureHideEnabled(bool enabled) { m_eventFilter.setCaptureHideEnabled(enabled); }
    void setPopoverKeyHandler(HelperEventFilter::KeyHandler handler) {
        m_eventFilter.setPopoverKeyHandler(std::move(handler));
    }
    void setPopoverMouseHandler(HelperEventFilter::MouseHandler handler) {
        m_eventFilter.setPopoverMouseHandler(std::move(handler));
    }

    // Not owned; the application keeps it until the process ends.
    void setDelegate(ApplicationDelegate* delegate) { m_delegate = delegate; }

    // Asks the delegate; when it answers now, tells it the end is here and ends the event loop
    // with the exit status (0 unless set).
    void terminate();
    void setExitStatus(int status) { m_exitStatus = status; }
    // Whether SIGTERM, SIGINT or SIGHUP has asked the helper to end: such a request stands until
    // the helper has ended, even where a quit from the menu would be given up.
    bool terminationSignalled() const { return m_terminationSignalled; }
    // Minimizes every window of the application.
    void hideApplication();

    bool notify(QObject* receiver, QEvent* event) override;

private:
    void lastWindowDidClose();
    // A signal may come while an alert waits for an answer nobody is there to give (a logout,
    // `quenby stop` from a terminal): each alert is answered as its escape button would answer it
    // (without one, it is dismissed), so that the road it was on goes on to its end.
    void answerWaitingAlerts();

    HelperEventFilter m_eventFilter;
    ApplicationDelegate* m_delegate = nullptr;
    TerminationSignalNotifier* m_terminationSignal;
    bool m_terminating = false;
    bool m_terminationSignalled = false;
    int m_exitStatus = 0;
};

}  // namespace pelko::helper
