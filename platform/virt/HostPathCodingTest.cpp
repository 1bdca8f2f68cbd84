/*
 * Checks encodeHostPath and decodeHostPath against each other: a path turned into JSON must come
 * back with the same bytes. The first test expects a path of valid UTF-8 as a plain JSON string
 * and one with other bytes as an object with base64 text under "bytes". The second hands
 * decodeHostPath values of the wrong type, shape or content and expects an empty result.
 */
#include "platform/virt/HostPathCoding.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

TEST(HostPathCodingTest, EveryPathComesBackWithItsBytes) {
    const struct {
        std::string path;
        nlohmann::json encoded;
    } rows[] = {
        {"/plain/path", "/plain/path"},
        {"/é/日本/\xf0\x9f\x98\x80", "/é/日本/\xf0\x9f\x98\x80"},
        {"/a\xff/b\x9b", {{"bytes", "L2H/L2Kb"}}},
        {"/cut \xe2\x80", {{"bytes", "L2N1dCDigA=="}}},
        {"/surrogate \xed\xa0\x80", {{"bytes", "L3N1cnJvZ2F0ZSDtoIA="}}},
    };
    for (const auto& row : rows) {
        const auto encoded = encodeHostPath(row.path);
        EXPECT_EQ(encoded, row.encoded) << row.path;
        // What goes over the channel is JSON text; the encoding must survive it.
        const auto decoded = decodeHostPath(nlohmann::json::parse(encoded.dump()));
        ASSERT_TRUE(decoded) << row.path;
        EXPECT_EQ(decoded->native(), row.path);
    }
}

TEST(HostPathCodingTest, WhatIsNoPathIsRefused) {
    // The string row gives its length, 4, because a string built from the bare literal would end
    // at the NUL.
    const nlohmann::json rows[] = {
        nullptr,
        42,
        nlohmann::json::array({"/a"}),
        {{"bytes", "not base64!"}},
        {{"bytes", 7}},
        {{"bytes", "L2E="}, {"more", 1}},
        {{"other", "L2E="}},
        std::string("/a\0b", 4),
        {{"bytes", "L2EAYg=="}},
    };
    for (const auto& row : rows)
        EXPECT_FALSE(decodeHostPath(row)) << row.dump();
}

}  // namespace
}  // namespace pelko::platform
