// Every access runs as one task of the writer's queue.
#include "helper/runtime/BundleConfigWriter.h"

namespace pelko::helper {

BundleConfigWriter::BundleConfigWriter(kit::VMFileLayout layout,
                                       std::shared_ptr<platform::DispatchQueue> queue)
    : m_store(std::move(layout)), m_queue(std::move(queue)) {}

kit::VMStoredConfig BundleConfigWriter::load() const {
    return m_queue->sync([this] { return m_store.load(); });
}

// The record is read afresh inside the task, so the change builds on the last write and not on a
// copy the caller loaded earlier. If the change throws, the save is never reached.
kit::VMStoredConfig BundleConfigWriter::update(const Change& change) const {
    return m_queue->sync([this, &change] {
        auto config = m_store.load();
        change(config);
        m_store.save(config);
        return config;
    });
}

void BundleConfigWriter::updateAsync(Change change, FailureHandler onFailure) const {
    // Captures a copy of the store instead of `this`, so the task does not need the writer to
    // outlive it.
    m_queue->async([store = m_store, change = std::move(change), onFailure = std::move(onFailure)] {
        try {
            auto config = store.load();
            change(config);
            store.save(config);
        } catch (...) {
            // The handler runs on the queue, not on the caller's thread; without one the failure
            // is dropped.
            if (onFailure)
                onFailure(std::current_exception());
        }
    });
}

}  // namespace pelko::helper
