/*
 * Checks the four clipboard modes from three sides. A table pins each mode's texts and permissions
 * and takes its raw text through `fromRawValue` and through JSON both ways. The other two tests
 * feed near misses to the text lookup, which must answer with no mode, and wrong values to the
 * JSON reader, which must throw.
 */
#include "kit/protocol/ClipboardSyncMode.h"

#include "kit/protocol/PelkoClientError.h"

#include <gtest/gtest.h>

using pelko::kit::ClipboardSyncMode;
using pelko::kit::PelkoClientError;

TEST(ClipboardSyncMode, TableOfModes) {
    struct Case {
        ClipboardSyncMode mode;
        std::string_view rawValue;
        std::string_view displayName;
        std::string_view description;
        bool hostToGuest;
        bool guestToHost;
    } cases[] = {
        {ClipboardSyncMode::bidirectional, "bidirectional", "Bidirectional", "Full sync both directions",
         true, true},
        {ClipboardSyncMode::hostToGuest, "hostToGuest", "Host to Guest", "Can paste into VM, cannot copy out",
         true, false},
        {ClipboardSyncMode::guestToHost, "guestToHost", "Guest to Host",
         "Can copy out of VM, cannot paste in", false, true},
        {ClipboardSyncMode::disabled, "disabled", "Disabled", "No clipboard access", false, false},
    };
    const auto allCases = ClipboardSyncMode::allCases();
    // Rows are matched to modes by index, so the table must keep the order of `allCases()`. This
    // check is fatal because the loop could otherwise index past the end of `allCases`.
    ASSERT_EQ(allCases.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(allCases[i], c.mode);
        EXPECT_EQ(c.mode.rawValue(), c.rawValue);
        EXPECT_EQ(c.mode.id(), c.rawValue);
        EXPECT_EQ(c.mode.displayName(), c.displayName);
        EXPECT_EQ(c.mode.description(), c.description);
        EXPECT_EQ(c.mode.allowsHostToGuest(), c.hostToGuest);
        EXPECT_EQ(c.mode.allowsGuestToHost(), c.guestToHost);
        EXPECT_EQ(ClipboardSyncMode::fromRawValue(c.rawValue), c.mode);
        EXPECT_EQ(nlohmann::json(c.mode), nlohmann::json(std::string(c.rawValue)));
        EXPECT_EQ(nlohmann::json(std::string(c.rawValue)).get<ClipboardSyncMode>(), c.mode);
    }
}

TEST(ClipboardSyncMode, OtherTextsAreNoMode) {
    for (const std::string_view text : {"host-to-guest", "Bidirectional", "DISABLED", "", " disabled"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ClipboardSyncMode::fromRawValue(text), std::nullopt);
    }
    // The length of 9 keeps the trailing NUL in the view, so this differs from the 8-character
    // "disabled" and must not match.
    EXPECT_EQ(ClipboardSyncMode::fromRawValue(std::string_view("disabled\0", 9)), std::nullopt);
}

TEST(ClipboardSyncMode, JSONOtherThanTheFourStringsFails) {
    // The array holds a valid text, yet a list is not unwrapped to its single string.
    for (const auto& json : {nlohmann::json("Bidirectional"), nlohmann::json(0), nlohmann::json(nullptr),
                             nlohmann::json::array({"disabled"}), nlohmann::json(true)}) {
        SCOPED_TRACE(json.dump());
        try {
            json.get<ClipboardSyncMode>();
            ADD_FAILURE() << "decoded";
        } catch (const PelkoClientError& error) {
            EXPECT_EQ(error, PelkoClientError::decodingError());
        }
    }
}
