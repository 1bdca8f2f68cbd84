#pragma once
// The HTTP status codes this system answers with, and their reason phrases.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelko::kit {

class HTTPStatus {
public:
    enum Code : int {
        ok = 200,
        created = 201,
        noContent = 204,
        badRequest = 400,
        unauthorized = 401,
        forbidden = 403,
        notFound = 404,
        methodNotAllowed = 405,
        requestTimeout = 408,
        internalServerError = 500,
    };

    constexpr HTTPStatus(Code code) : m_code(code) {}
    constexpr operator Code() const { return m_code; }

    // One of the table's codes, or nothing.
    static std::optional<HTTPStatus> fromRawValue(std::int64_t code);
    // Codes outside the table answer as internalServerError.
    static HTTPStatus from(std::int64_t code);

    constexpr int rawValue() const { return m_code; }
    std::string_view reasonPhrase() const;

private:
    Code m_code;
};

}  // namespace pelko::kit
