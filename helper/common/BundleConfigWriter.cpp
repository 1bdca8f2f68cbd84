// Every access runs as one task of the writer's queue.
#include "helper/common/BundleConfigWriter.h"

namespace pelko::helper {

BundleConfigWriter::BundleConfigWriter(kit::VMFileLayout layout,
                                       std::shared_ptr<platform::DispatchQueue> queue)
    : m_store(std::move(layout)), m_queue(std::move(queue)) {}

kit::VMStoredConfig BundleConfigWriter::load() const {
    return m_queue->sync([this] { return m_store.load(); });
}

// Takes no lock and does not switch threads, so it must run inside a queue task, as update and
// updateAsync arrange. If the change throws, save is not reached; if save throws, the observer
// does not hear of the record.
kit::VMStoredConfig BundleConfigWriter::applyAndSave(const kit::VMConfigStore& store, const Change& change,
                                                     const SaveObserver& observer) {
    auto config = store.load();
    change(config);
    store.save(config);
    if (observer)
        observer(config);
    return config;
}

kit::VMStoredConfig BundleConfigWriter::update(const Change& change) const {
    // Holding the caller's change by reference works because sync returns only after the task has
    // run.
    return m_queue->sync(
        [this, &change] { return BundleConfigWriter::applyAndSave(m_store, change, *m_saveObserver); });
}

void BundleConfigWriter::updateAsync(Change change, FailureHandler onFailure) const {
    // The task holds its own copy of the store and a share of the observer instead of `this`, so
    // it can still run after the writer is gone.
    m_queue->async([store = m_store, observer = m_saveObserver, change = std::move(change),
                    onFailure = std::move(onFailure)] {
        try {
            BundleConfigWriter::applyAndSave(store, change, *observer);
        } catch (...) {
            if (onFailure)
                onFailure(std::current_exception());
        }
    });
}

void BundleConfigWriter::setSaveObserver(SaveObserver observer) {
    // Assigns into the shared function object and keeps the pointer, so changes already queued go
    // on using the same object.
    m_queue->sync([this, &observer] { *m_saveObserver = std::move(observer); });
}

}  // namespace pelko::helper
