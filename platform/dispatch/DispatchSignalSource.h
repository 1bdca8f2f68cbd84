#pragma once
// A source that runs a handler on a queue each time the process receives a signal, as a Dispatch
// signal source does.
//
// Linux cannot watch a signal beside its disposition, so the first source made for a signal
// installs a catching handler that stays for the rest of the process's life: from then on the
// signal's default action no longer applies, and a signal that no resumed source watches is
// dropped. A program that makes a source has thereby set the signal to be ignored; it must not
// set the disposition itself afterwards, which would take the signal away from its sources.
// Child processes start with the default action, as exec resets caught signals.

#include "platform/dispatch/DispatchQueue.h"

#include <functional>
#include <memory>

namespace pelko::platform {

class DispatchSignalSource {
public:
    // Suspended until resume(); the queue must outlive the source.
    DispatchSignalSource(int signalNumber, DispatchQueue& queue);
    // Cancels.
    ~DispatchSignalSource();
    DispatchSignalSource(const DispatchSignalSource&) = delete;
    DispatchSignalSource& operator=(const DispatchSignalSource&) = delete;

    int signalNumber() const;

    // Runs on the queue once for each signal received while the source is resumed and not
    // cancelled.
    void setEventHandler(std::function<void()> handler);
    void resume();
    // No handler starts after this returns; one already running on another thread is waited
    // for, one running on this thread (a handler cancelling its own source) finishes normally.
    void cancel();
    bool isCancelled() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace pelko::platform
