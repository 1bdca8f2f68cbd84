// Typed reading of request bodies.
#include "peers/guest/RequestBody.h"

#include "kit/protocol/WireCoding.h"
#include "peers/guest/Base64.h"
#include "peers/guest/GuestError.h"
#include "platform/virt/HostPathCoding.h"

namespace pelko::guest {

// Parses the body once into m_object and then serves typed reads of its members. Each reader goes
// through member(), which treats an absent member and a null one alike: the optional readers
// return nullopt for it, the required ones throw. A member of the wrong type is a GuestError
// naming the key, never a silent default.
RequestBody::RequestBody(std::string_view bytes) {
    try {
        m_object = kit::WireCoding::parse(bytes);
    } catch (const std::exception&) {
        throw GuestError("The request body is not JSON.");
    }
    // Valid JSON such as [1] or "x" ends here, so member() can rely on looking keys up in an
    // object.
    if (!m_object.is_object())
        throw GuestError("The request body is not a JSON object.");
}

const nlohmann::json* RequestBody::member(const char* key) const {
    const auto found = m_object.find(key);
    if (found == m_object.end() || found->is_null())
        return nullptr;
    // The pointer leads into m_object and lasts no longer than this body.
    return &*found;
}

std::optional<std::string> RequestBody::string(const char* key) const {
    const auto* value = member(key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw GuestError(std::string("The member \"") + key + "\" must be a string.");
    return value->get<std::string>();
}

std::string RequestBody::requiredString(const char* key) const {
    auto value = string(key);
    if (!value)
        throw GuestError(std::string("The member \"") + key + "\" is required.");
    return *value;
}

std::filesystem::path RequestBody::requiredHostPath(const char* key) const {
    const auto* value = member(key);
    if (!value)
        throw GuestError(std::string("The member \"") + key + "\" is required.");
    auto path = platform::decodeHostPath(*value);
    if (!path)
        throw GuestError(std::string("The member \"") + key +
                         "\" must be a path: a string or {\"bytes\": base64} without a NUL.");
    // `*path` is not a plain local variable, so without the explicit move the return would copy
    // it.
    return std::move(*path);
}

std::string RequestBody::requiredGuestPath(const char* key) const {
    const auto* value = member(key);
    if (!value)
        throw GuestError(std::string("The member \"") + key + "\" is required.");
    if (value->is_string())
        return value->get<std::string>();
    // The object form must hold "bytes" and nothing else. Any other shape yields end(), so a
    // single test below covers a wrong type, an extra member and a missing one. {"bytes":
    // "L3RtcA=="} gives /tmp.
    const auto bytes = value->is_object() && value->size() == 1 ? value->find("bytes") : value->end();
    if (bytes != value->end() && bytes->is_string())
        if (auto decoded = fromBase64(bytes->get_ref<const std::string&>()))
            return std::move(*decoded);
    throw GuestError(std::string("The member \"") + key +
                     "\" must be a path: a string or {\"bytes\": base64}.");
}

std::optional<double> RequestBody::number(const char* key) const {
    const auto* value = member(key);
    if (!value)
        return std::nullopt;
    // Integers pass as well: 3 is returned as 3.0.
    if (!value->is_number())
        throw GuestError(std::string("The member \"") + key + "\" must be a number.");
    return value->get<double>();
}

std::optional<long long> RequestBody::integer(const char* key) const {
    const auto* value = member(key);
    if (!value)
        return std::nullopt;
    // Goes by how the number is written: 3 passes, while 3.0 is parsed as floating point and
    // refused.
    if (!value->is_number_integer())
        throw GuestError(std::string("The member \"") + key + "\" must be an integer.");
    return value->get<long long>();
}

std::optional<bool> RequestBody::boolean(const char* key) const {
    const auto* value = member(key);
    if (!value)
        return std::nullopt;
    // No conversion from other types: 0, 1 and "true" are refused.
    if (!value->is_boolean())
        throw GuestError(std::string("The member \"") + key + "\" must be true or false.");
    return value->get<bool>();
}

std::optional<std::vector<std::string>> RequestBody::strings(const char* key) const {
    const auto* value = member(key);
    if (!value)
        return std::nullopt;
    if (!value->is_array())
        throw GuestError(std::string("The member \"") + key + "\" must be an array of strings.");
    std::vector<std::string> list;
    for (const auto& element : *value) {
        // One element that is not a string, null included, fails the whole member instead of being
        // skipped. An empty array is accepted and gives an empty list, which a caller can tell
        // from the nullopt of an absent member.
        if (!element.is_string())
            throw GuestError(std::string("The member \"") + key + "\" must be an array of strings.");
        list.push_back(element.get<std::string>());
    }
    return list;
}

}  // namespace pelko::guest
