#pragma once
// The one error of every guest-agent operation and of the reply parsers. Its
// description reaches the user unchanged.

#include <cstdint>
#include <exception>
#include <string>

namespace pelko::kit {

class PelkoClientError : public std::exception {
public:
    enum class Kind {
        invalidResponse,
        connectionFailed,
        guestError,
        notConnected,
        noContent,
        encodingError,
        decodingError,
        timeout,
    };

    static PelkoClientError invalidResponse(std::int64_t statusCode);
    static PelkoClientError connectionFailed(std::string reason);
    static PelkoClientError guestError(std::string message);
    static PelkoClientError notConnected();
    static PelkoClientError noContent();
    static PelkoClientError encodingError();
    static PelkoClientError decodingError();
    static PelkoClientError timeout();

    Kind kind() const { return m_kind; }
    // The status code of invalidResponse; 0 otherwise.
    std::int64_t statusCode() const { return m_statusCode; }
    // The text of connectionFailed and guestError; empty otherwise.
    const std::string& text() const { return m_text; }

    std::string errorDescription() const;
    const char* what() const noexcept override { return m_description.c_str(); }

    bool operator==(const PelkoClientError& other) const {
        return m_kind == other.m_kind && m_statusCode == other.m_statusCode && m_text == other.m_text;
    }

private:
    PelkoClientError(Kind kind, std::int64_t statusCode, std::string text);

    Kind m_kind;
    std::int64_t m_statusCode;
    std::string m_text;
    std::string m_description;
};

}  // namespace pelko::kit
