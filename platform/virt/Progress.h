#pragma once
// The progress of a long operation, counted in units (bytes, for the installer).
// Observers of the fraction completed are called on the thread that changes it,
// only when the fraction changes, and never after their observation is invalidated.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelko::platform {

class Progress {
    struct Observers;

public:
    // Ends its observer's calls when invalidated or destroyed. Invalidating waits for
    // a call running on another thread to return; from inside the call it is safe too.
    class Observation {
    public:
        Observation(std::weak_ptr<Observers> observers, std::uint64_t id)
            : m_observers(std::move(observers)), m_id(id) {}
        ~Observation() { invalidate(); }
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        void invalidate();

    private:
        std::weak_ptr<Observers> m_observers;
        std::uint64_t m_id;
    };

    explicit Progress(std::int64_t totalUnitCount);

    std::int64_t totalUnitCount() const { return m_totalUnitCount; }
    void setTotalUnitCount(std::int64_t count);
    std::int64_t completedUnitCount() const { return m_completedUnitCount; }
    void setCompletedUnitCount(std::int64_t count);
    // completed ÷ total, 0 while the total is 0 or below.
    double fractionCompleted() const;
    // "42% completed", the whole percentage rounded down.
    std::string localizedDescription() const;

    bool isCancelled() const { return m_cancelled; }
    // Asks the operation to stop; it notices when it next looks.
    void cancel() { m_cancelled = true; }

    [[nodiscard]] std::unique_ptr<Observation> observeFractionCompleted(std::function<void(double)> observer);

private:
    void notifyIfChanged();

    std::atomic<std::int64_t> m_totalUnitCount;
    std::atomic<std::int64_t> m_completedUnitCount{0};
    std::atomic<bool> m_cancelled{false};
    std::shared_ptr<Observers> m_observers;
};

}  // namespace pelko::platform
