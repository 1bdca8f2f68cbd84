#pragma once
// The speed of a download: the bytes received over the time they took. Until a second has passed
// since the run began (or began again), it is measured over all of it, so that a download of a
// second or less still gets its true figure; after that it is measured again at most once a
// second, over the time since the last measurement.

#include <QtGlobal>

#include <chrono>

namespace pelko::app {

class DownloadSpeed {
public:
    using Clock = std::chrono::steady_clock;

    // The run (re)starts with `bytes` already in hand, which do not count towards its speed.
    void restart(qint64 bytes, Clock::time_point now);
    // Takes the bytes received by `now` and returns the speed, in bytes per second.
    double update(qint64 bytes, Clock::time_point now);
    // 0 until bytes have arrived after some time has passed.
    double bytesPerSecond() const { return m_bytesPerSecond; }

private:
    qint64 m_sampleBytes = 0;
    Clock::time_point m_sampleTime{};
    bool m_hasFullSecond = false;
    double m_bytesPerSecond = 0;
};

}  // namespace pelko::app
