#pragma once
// The guest program's error: one complete sentence, and the HTTP status an agent reply gives it.

#include "kit/protocol/HTTPStatus.h"

#include <stdexcept>
#include <string>

namespace pelko::guest {

class GuestError : public std::runtime_error {
public:
    explicit GuestError(const std::string& message, kit::HTTPStatus status = kit::HTTPStatus::badRequest)
        : std::runtime_error(message), m_status(status) {}

    kit::HTTPStatus status() const { return m_status; }

    static GuestError notFound(const std::string& message) {
        return GuestError(message, kit::HTTPStatus::notFound);
    }
    static GuestError forbidden(const std::string& message) {
        return GuestError(message, kit::HTTPStatus::forbidden);
    }
    static GuestError internal(const std::string& message) {
        return GuestError(message, kit::HTTPStatus::internalServerError);
    }

private:
    kit::HTTPStatus m_status;
};

}  // namespace pelko::guest
