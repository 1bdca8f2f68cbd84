#pragma once
// Table rows for wire-record tests: a body, and what the record writes back after decoding it.

#include "kit/protocol/WireCoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelko::kit::testing {

struct WireRow {
    const char* body;
    // The JSON the decoded record encodes to; nullptr when decoding must fail.
    const char* encoded;
};

inline void expectDecodingError(const auto& block) {
    try {
        block();
        ADD_FAILURE() << "decoding succeeded";
    } catch (const PelkoClientError& error) {
        EXPECT_EQ(error.kind(), PelkoClientError::Kind::decodingError);
    }
}

// Compares compact texts so that number forms count: 3 and 3.0 differ, and an integer that went
// through a double would show.
template <typename T>
void expectWireRows(const std::vector<WireRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        if (!row.encoded) {
            expectDecodingError([&] { WireCoding::decodeBody<T>(row.body); });
            continue;
        }
        try {
            const T record = WireCoding::decodeBody<T>(row.body);
            const auto encoded = WireCoding::encodeBody(record);
            EXPECT_EQ(encoded, nlohmann::json::parse(row.encoded).dump());
            EXPECT_EQ(WireCoding::decodeBody<T>(encoded), record);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed: " << error.what();
        }
    }
}

}  // namespace pelko::kit::testing
