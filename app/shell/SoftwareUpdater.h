#pragma once
// What the application asks of a software updater. This system has none (the package manager
// updates the program), so the application's updater is absent and "Check for Updates…" stays
// disabled; the settings window shows its "Updates" row only when there is one.

#include <QObject>

namespace pelko::app {

class SoftwareUpdater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool automatic) = 0;
    virtual void checkForUpdates() = 0;
    virtual void checkForUpdatesInBackground() = 0;

signals:
    void canCheckForUpdatesChanged(bool canCheck);
};

// Mirrors the updater's can-check flag for the "Check for Updates…" item.
class CheckForUpdatesViewModel : public QObject {
    Q_OBJECT
public:
    explicit CheckForUpdatesViewModel(SoftwareUpdater* updater, QObject* parent = nullptr);
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged();

private:
    SoftwareUpdater* m_updater;
    bool m_canCheckForUpdates = false;
};

}  // namespace pelko::app
