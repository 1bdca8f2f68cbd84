#pragma once
// Typed reading of a request's JSON object: a member of the wrong type is a clear 400, a missing
// or null one is absent.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::guest {

class RequestBody {
public:
    // Throws GuestError (400) when the bytes are not one JSON object.
    explicit RequestBody(std::string_view bytes);

    std::optional<std::string> string(const char* key) const;
    std::string requiredString(const char* key) const;
    // A path on the host, a string or {"bytes": base64} for one that is not UTF-8.
    std::filesystem::path requiredHostPath(const char* key) const;
    // A path in the guest in either form a listing gives its names: a string, or {"bytes": base64}
    // for one that is not UTF-8. Its bytes come as they are, a NUL among them left to the guest's
    // path checks, which refuse it in either form.
    std::string requiredGuestPath(const char* key) const;
    std::optional<double> number(const char* key) const;
    std::optional<long long> integer(const char* key) const;
    std::optional<bool> boolean(const char* key) const;
    std::optional<std::vector<std::string>> strings(const char* key) const;
    const nlohmann::json& json() const { return m_object; }

private:
    const nlohmann::json* member(const char* key) const;
    nlohmann::json m_object;
};

}  // namespace pelko::guest
