// Progress counting and fraction observers. One recursive mutex serialises the
// observer calls with invalidation, which is what lets invalidate() promise that no
// call follows it, even when an observer invalidates itself.
#include "platform/virt/Progress.h"

#include <cmath>
#include <map>
#include <mutex>

namespace pelko::platform {

struct Progress::Observers {
    std::recursive_mutex mutex;
    std::map<std::uint64_t, std::function<void(double)>> callbacks;
    std::uint64_t nextId = 1;
    double lastFraction = 0.0;
};

void Progress::Observation::invalidate() {
    if (const auto observers = m_observers.lock()) {
        const std::lock_guard lock(observers->mutex);
        observers->callbacks.erase(m_id);
    }
    m_observers.reset();
}

Progress::Progress(std::int64_t totalUnitCount)
    : m_totalUnitCount(totalUnitCount), m_observers(std::make_shared<Observers>()) {}

void Progress::setTotalUnitCount(std::int64_t count) {
    m_totalUnitCount = count;
    notifyIfChanged();
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    m_completedUnitCount = count;
    notifyIfChanged();
}

double Progress::fractionCompleted() const {
    const std::int64_t total = m_totalUnitCount;
    return total > 0 ? double(m_completedUnitCount) / double(total) : 0.0;
}

std::string Progress::localizedDescription() const {
    return std::to_string(int(std::floor(fractionCompleted() * 100.0))) + "% completed";
}

std::unique_ptr<Progress::Observation> Progress::observeFractionCompleted(
    std::function<void(double)> observer) {
    const std::lock_guard lock(m_observers->mutex);
    const std::uint64_t id = m_observers->nextId++;
    m_observers->callbacks.emplace(id, std::move(observer));
    return std::make_unique<Observation>(m_observers, id);
}

void Progress::notifyIfChanged() {
    const std::lock_guard lock(m_observers->mutex);
    const double fraction = fractionCompleted();
    if (fraction == m_observers->lastFraction)
        return;
    m_observers->lastFraction = fraction;
    // A callback may invalidate its own or another observation: walk by key.
    for (auto it = m_observers->callbacks.begin(); it != m_observers->callbacks.end();) {
        const std::uint64_t id = it->first;
        const auto callback = it->second;
        callback(fraction);
        it = m_observers->callbacks.upper_bound(id);
    }
}

}  // namespace pelko::platform
