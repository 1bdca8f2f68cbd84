/*
 * Checks the sentence composed for every kind of error, and that a copied error keeps its status
 * code and equality.
 */
#include "kit/protocol/PelkoClientError.h"

#include <gtest/gtest.h>

using pelko::kit::PelkoClientError;

// The rows include the edges of the payload: a status of -1 is printed as it stands, and an empty
// reason leaves the prefix with its trailing space.
TEST(PelkoClientError, DescriptionsAreTheFixedSentences) {
    struct Case {
        PelkoClientError error;
        std::string description;
    } cases[] = {
        {PelkoClientError::invalidResponse(404), "Invalid response from guest (status 404)"},
        {PelkoClientError::invalidResponse(-1), "Invalid response from guest (status -1)"},
        {PelkoClientError::connectionFailed("VM queue not available"),
         "Connection failed: VM queue not available"},
        {PelkoClientError::connectionFailed(""), "Connection failed: "},
        {PelkoClientError::guestError("App not found"), "App not found"},
        {PelkoClientError::guestError(""), ""},
        {PelkoClientError::notConnected(), "Not connected to guest"},
        {PelkoClientError::noContent(), "No content available"},
        {PelkoClientError::encodingError(), "Failed to encode request"},
        {PelkoClientError::decodingError(), "Failed to decode response"},
        {PelkoClientError::timeout(), "Connection timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // what() returns the text stored at construction, so it is compared apart from the freshly
        // composed one.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

TEST(PelkoClientError, CopiesKeepTheirPayload) {
    const auto original = PelkoClientError::invalidResponse(503);
    const PelkoClientError copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.statusCode(), 503);
    // Same kind, other status: the code has to take part in equality.
    EXPECT_NE(copy, PelkoClientError::invalidResponse(500));
}
