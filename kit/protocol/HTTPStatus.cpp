// Status codes with their reason phrases, and the mapping of arbitrary codes.
#include "kit/protocol/HTTPStatus.h"

#include <array>

namespace pelko::kit {

namespace {
// Must list the same codes as the enum and the switch in reasonPhrase. The size is written out, so
// removing an entry without lowering it leaves a zero at the end, and code 0 would then count as
// known.
constexpr std::array<HTTPStatus::Code, 10> allCodes{
    HTTPStatus::ok,
    HTTPStatus::created,
    HTTPStatus::noContent,
    HTTPStatus::badRequest,
    HTTPStatus::unauthorized,
    HTTPStatus::forbidden,
    HTTPStatus::notFound,
    HTTPStatus::methodNotAllowed,
    HTTPStatus::requestTimeout,
    HTTPStatus::internalServerError,
};
}

std::optional<HTTPStatus> HTTPStatus::fromRawValue(std::int64_t code) {
    for (const auto known : allCodes) {
        // Compares in 64 bits. Narrowing the code to int first would turn 200 + 2^32 into 200 and
        // accept it.
        if (known == code)
            return HTTPStatus(known);
    }
    return std::nullopt;
}

HTTPStatus HTTPStatus::from(std::int64_t code) {
    // So 418 becomes 500, while 404 stays 404.
    return fromRawValue(code).value_or(internalServerError);
}

std::string_view HTTPStatus::reasonPhrase() const {
    switch (m_code) {
        case ok:
            return "OK";
        case created:
            return "Created";
        case noContent:
            return "No Content";
        case badRequest:
            return "Bad Request";
        case unauthorized:
            return "Unauthorized";
        case forbidden:
            return "Forbidden";
        case notFound:
            return "Not Found";
        case methodNotAllowed:
            return "Method Not Allowed";
        case requestTimeout:
            return "Request Timeout";
        case internalServerError:
            return "Internal Server Error";
    }
    // Reached only when m_code was cast from a number that is not an enumerator.
    return {};
}

}  // namespace pelko::kit
