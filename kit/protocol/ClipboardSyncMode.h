#pragma once
// A VM's clipboard-sharing policy. Stored as its raw text (in settings and JSON), so the texts
// never change.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace pelko::kit {

class ClipboardSyncMode {
public:
    enum Case { bidirectional, hostToGuest, guestToHost, disabled };

    constexpr ClipboardSyncMode(Case mode) : m_case(mode) {}
    constexpr operator Case() const { return m_case; }

    // Exactly one of the four raw texts, case-sensitive; anything else is no mode.
    static std::optional<ClipboardSyncMode> fromRawValue(std::string_view rawValue);
    static constexpr std::array<ClipboardSyncMode, 4> allCases() {
        return {bidirectional, hostToGuest, guestToHost, disabled};
    }

    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    std::string_view displayName() const;
    std::string_view description() const;
    bool allowsHostToGuest() const { return m_case == bidirectional || m_case == hostToGuest; }
    bool allowsGuestToHost() const { return m_case == bidirectional || m_case == guestToHost; }

private:
    Case m_case;
};

}  // namespace pelko::kit

// In JSON a mode is the string of its raw value; any other value throws
// PelkoClientError::decodingError.
template <>
struct nlohmann::adl_serializer<pelko::kit::ClipboardSyncMode> {
    static pelko::kit::ClipboardSyncMode from_json(const nlohmann::json& json);
    static void to_json(nlohmann::json& json, pelko::kit::ClipboardSyncMode mode);
};
