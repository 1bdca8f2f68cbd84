/*
 * Checks the status table in both directions: each listed code to its number and phrase and back,
 * and unlisted codes to nothing or to the 500 fallback.
 */
#include "kit/protocol/HTTPStatus.h"

#include <gtest/gtest.h>

using pelko::kit::HTTPStatus;

TEST(HTTPStatus, TableOfCodesAndReasonPhrases) {
    struct Case {
        // Filled from an enumerator through the implicit constructor, while the number and phrase
        // beside it are written out, so a changed enum value or phrase shows up as a mismatch.
        HTTPStatus status;
        int rawValue;
        std::string_view reasonPhrase;
    } cases[] = {
        {HTTPStatus::ok, 200, "OK"},
        {HTTPStatus::created, 201, "Created"},
        {HTTPStatus::noContent, 204, "No Content"},
        {HTTPStatus::badRequest, 400, "Bad Request"},
        {HTTPStatus::unauthorized, 401, "Unauthorized"},
        {HTTPStatus::forbidden, 403, "Forbidden"},
        {HTTPStatus::notFound, 404, "Not Found"},
        {HTTPStatus::methodNotAllowed, 405, "Method Not Allowed"},
        {HTTPStatus::requestTimeout, 408, "Request Timeout"},
        {HTTPStatus::internalServerError, 500, "Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(c.status.rawValue(), c.rawValue);
        EXPECT_EQ(c.status.reasonPhrase(), c.reasonPhrase);
        // Compares an optional with a plain status, so an empty optional fails too.
        EXPECT_EQ(HTTPStatus::fromRawValue(c.rawValue), c.status);
        EXPECT_EQ(HTTPStatus::from(c.rawValue), c.status);
    }
}

TEST(HTTPStatus, CodesOutsideTheTable) {
    // Mixes neighbours of listed codes, a negated one, and 200 + 2^32, whose low 32 bits equal 200
    // and which a narrowing lookup would accept. The list type is spelled out because the elements
    // are both int and 64-bit.
    for (const std::int64_t code : std::initializer_list<std::int64_t>{0, 100, 202, 302, 418, 499, 501, 503,
                                                                       -200, 200 + (std::int64_t{1} << 32)}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(HTTPStatus::fromRawValue(code), std::nullopt);
        EXPECT_EQ(HTTPStatus::from(code), HTTPStatus::internalServerError);
    }
}
