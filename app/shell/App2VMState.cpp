/*
 * Turns a row's status text into a state, by whole-text comparison first and by prefix second, and
 * sorts the states into three overlapping groups. The predicates take the state and not the text,
 * so a caller reads the text once and asks them about the result.
 */
#include "app/shell/App2VMState.h"

#include "app/shell/App2VM.h"

namespace pelko::app {

App2VMState app2VMStateOf(const QString& status) {
    struct Row {
        const QString& text;
        App2VMState state;
    };
    static const QString stopped = QStringLiteral("Stopped");
    static const QString notInstalled = QStringLiteral("Not Installed");
    static const QString suspended = QStringLiteral("Suspended");
    static const QString terminating = QStringLiteral("Terminating\u2026");
    const Row rows[] = {
        {stopped, App2VMState::stopped},
        {notInstalled, App2VMState::notInstalled},
        {suspended, App2VMState::suspended},
        {RowStatus::error, App2VMState::error},
        {RowStatus::starting, App2VMState::starting},
        {RowStatus::running, App2VMState::running},
        {RowStatus::suspending, App2VMState::suspending},
        {RowStatus::stopping, App2VMState::stopping},
        {terminating, App2VMState::terminating},
    };
    for (const Row& row : rows)
        if (status == row.text)
            return row.state;
    // The library's texts for a VM whose lock a live process holds; a helper not found again
    // keeps the one that says what it was doing when the bundle was read.
    if (status.startsWith(QLatin1String("Running (")))
        return App2VMState::runningOutside;
    // Reached only by texts that failed the whole comparison. The RowStatus::stopping text
    // followed by " (PID 42)" gives stopping here. Running has no entry, because the "Running ("
    // test above has already returned.
    const Row held[] = {
        {RowStatus::starting, App2VMState::starting},
        {RowStatus::suspending, App2VMState::suspending},
        {RowStatus::stopping, App2VMState::stopping},
    };
    for (const Row& row : held)
        if (status.startsWith(row.text + QLatin1String(" (")))
            return row.state;
    // An empty or unknown text ends here too, so none of the three predicates holds for it.
    return App2VMState::stopped;
}

bool isRunning(App2VMState state) {
    return state == App2VMState::running || state == App2VMState::runningOutside;
}

bool isBusy(App2VMState state) {
    return isRunning(state) || state == App2VMState::starting || state == App2VMState::stopping;
}

bool hasLiveSession(App2VMState state) {
    return state == App2VMState::starting || state == App2VMState::running ||
           state == App2VMState::suspending || state == App2VMState::stopping ||
           state == App2VMState::terminating;
}

}  // namespace pelko::app
