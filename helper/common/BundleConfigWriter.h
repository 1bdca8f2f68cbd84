#pragma once
// The one writer of a bundle's "config.json" inside the helper: every change (window state, the
// suspended flag, the MAC address, shared folders, icon mode, forwards) runs on one serial queue
// as load, change, save of the whole record, so no save overwrites another's fields with what
// it loaded earlier.

#include "kit/bundle/VMConfigStore.h"
#include "platform/dispatch/DispatchQueue.h"

#include <exception>
#include <functional>
#include <memory>

namespace pelko::helper {

class BundleConfigWriter {
public:
    using Change = std::function<void(kit::VMStoredConfig&)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;
    using SaveObserver = std::function<void(const kit::VMStoredConfig&)>;

    BundleConfigWriter(kit::VMFileLayout layout, std::shared_ptr<platform::DispatchQueue> queue);

    const kit::VMFileLayout& layout() const { return m_store.layout(); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return m_queue; }

    // Waits for the queue. Loading may write the record back when it normalizes it, so loads go
    // through the queue too. Errors of loading and saving reach the caller.
    kit::VMStoredConfig load() const;
    // Waits; returns the changed record (its "modifiedAt" as loaded; the file has the new one).
    kit::VMStoredConfig update(const Change& change) const;
    // Does not wait; a failure goes to the handler on the writer's queue.
    void updateAsync(Change change, FailureHandler onFailure) const;

    // Told of every record saved from then on, on the writer's queue; waits for the queue.
    void setSaveObserver(SaveObserver observer);

private:
    // Loads, changes and saves on the calling thread (the writer's queue).
    static kit::VMStoredConfig applyAndSave(const kit::VMConfigStore& store, const Change& change,
                                            const SaveObserver& observer);

    kit::VMConfigStore m_store;
    std::shared_ptr<platform::DispatchQueue> m_queue;
    // Shared with the queued changes, which may outlive the writer.
    std::shared_ptr<SaveObserver> m_saveObserver = std::make_shared<SaveObserver>();
};

}  // namespace pelko::helper
