/*
 * Derives a download's speed from the bytes and time since a stored sample, which moves only when
 * a full second has passed.
 */
#include "app/restore/DownloadSpeed.h"

namespace pelko::app {

void DownloadSpeed::restart(qint64 bytes, Clock::time_point now) {
    m_sampleBytes = bytes;
    m_sampleTime = now;
    m_hasFullSecond = false;
    m_bytesPerSecond = 0;
}

double DownloadSpeed::update(qint64 bytes, Clock::time_point now) {
    const std::chrono::duration<double> passed = now - m_sampleTime;
    if (passed.count() <= 0)
        return m_bytesPerSecond;
    const bool fullSecond = passed >= std::chrono::seconds(1);
    // With a sample of 10,000,000 at 1 s, 1.5 s repeats the old figure; 40,000,000 at 2 s gives
    // 30,000,000.
    if (fullSecond || !m_hasFullSecond)
        m_bytesPerSecond = double(bytes - m_sampleBytes) / passed.count();
    if (fullSecond) {
        m_sampleBytes = bytes;
        m_sampleTime = now;
        m_hasFullSecond = true;
    }
    return m_bytesPerSecond;
}

}  // namespace pelko::app
