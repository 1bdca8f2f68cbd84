// The four clipboard policies with their texts for settings, menus and JSON.
#include "kit/protocol/ClipboardSyncMode.h"

#include "kit/protocol/PelkoClientError.h"

namespace pelko::kit {

// Compares the text with each mode's own `rawValue()`, so reading and writing share one set of
// texts. A new mode must also go into `allCases()`, or its text would be written but never read
// back.
std::optional<ClipboardSyncMode> ClipboardSyncMode::fromRawValue(std::string_view rawValue) {
    for (const auto mode : allCases()) {
        if (mode.rawValue() == rawValue)
            return mode;
    }
    return std::nullopt;
}

// String literals back the returned view, so it outlives the mode.
std::string_view ClipboardSyncMode::rawValue() const {
    switch (m_case) {
        case bidirectional:
            return "bidirectional";
        case hostToGuest:
            return "hostToGuest";
        case guestToHost:
            return "guestToHost";
        case disabled:
            return "disabled";
    }
    // Reached only if `m_case` holds none of the four values. Having no default label lets a
    // compiler warn when a new case lacks a text.
    return {};
}

std::string_view ClipboardSyncMode::displayName() const {
    switch (m_case) {
        case bidirectional:
            return "Bidirectional";
        case hostToGuest:
            return "Host to Guest";
        case guestToHost:
            return "Guest to Host";
        case disabled:
            return "Disabled";
    }
    return {};
}

std::string_view ClipboardSyncMode::description() const {
    switch (m_case) {
        case bidirectional:
            return "Full sync both directions";
        case hostToGuest:
            return "Can paste into VM, cannot copy out";
        case guestToHost:
            return "Can copy out of VM, cannot paste in";
        case disabled:
            return "No clipboard access";
    }
    return {};
}

}  // namespace pelko::kit

// Returns the mode by value because the class has no default constructor, so there is no blank
// object to fill in.
pelko::kit::ClipboardSyncMode nlohmann::adl_serializer<pelko::kit::ClipboardSyncMode>::from_json(
    const nlohmann::json& json) {
    using pelko::kit::PelkoClientError;
    // Checked first because `get_ref` on a non-string would throw the JSON library's own error
    // instead of `decodingError`.
    if (!json.is_string())
        throw PelkoClientError::decodingError();
    const auto mode = pelko::kit::ClipboardSyncMode::fromRawValue(json.get_ref<const std::string&>());
    if (!mode)
        throw PelkoClientError::decodingError();
    return *mode;
}

void nlohmann::adl_serializer<pelko::kit::ClipboardSyncMode>::to_json(nlohmann::json& json,
                                                                      pelko::kit::ClipboardSyncMode mode) {
    json = std::string(mode.rawValue());
}
