#pragma once
// Why a port forward could not start listening on its host port. The description is the message
// the user sees ("Failed to bind socket: errno 98").

#include <cstdint>
#include <exception>
#include <string>

namespace pelko::helper {

class PortForwardError : public std::exception {
public:
    enum class Kind { socketCreationFailed, bindFailed, listenFailed };

    static PortForwardError socketCreationFailed(std::int32_t errorNumber);
    static PortForwardError bindFailed(std::int32_t errorNumber);
    static PortForwardError listenFailed(std::int32_t errorNumber);

    Kind kind() const { return m_kind; }
    std::int32_t errorNumber() const { return m_errorNumber; }
    const std::string& errorDescription() const { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

    bool operator==(const PortForwardError& other) const {
        return m_kind == other.m_kind && m_errorNumber == other.m_errorNumber;
    }

private:
    PortForwardError(Kind kind, std::int32_t errorNumber, const char* prefix)
        : m_kind(kind), m_errorNumber(errorNumber), m_description(prefix + std::to_string(errorNumber)) {}

    Kind m_kind;
    std::int32_t m_errorNumber;
    std::string m_description;
};

}  // namespace pelko::helper
