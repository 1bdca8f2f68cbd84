#pragma once
// Why a vsock connect attempt with a time-out ended without a connection, when the platform
// itself reported nothing.

#include <cstdint>
#include <exception>
#include <string>

namespace pelko::kit {

class AsyncVsockConnectorError : public std::exception {
public:
    enum class Kind { timeout, noSocketDevice, cancelled };

    // The time-out in whole seconds, rounded down.
    static AsyncVsockConnectorError timeout(std::uint64_t seconds);
    static AsyncVsockConnectorError noSocketDevice();
    static AsyncVsockConnectorError cancelled();

    Kind kind() const { return m_kind; }
    // The seconds of timeout; 0 otherwise.
    std::uint64_t seconds() const { return m_seconds; }

    std::string errorDescription() const;
    const char* what() const noexcept override { return m_description.c_str(); }

    bool operator==(const AsyncVsockConnectorError& other) const {
        return m_kind == other.m_kind && m_seconds == other.m_seconds;
    }

private:
    AsyncVsockConnectorError(Kind kind, std::uint64_t seconds);

    Kind m_kind;
    std::uint64_t m_seconds;
    std::string m_description;
};

}  // namespace pelko::kit
