#pragma once
// The coding rules every guest-agent wire record follows: strict JSON types, exact integer widths,
// absent optionals never written, unknown members ignored, and bounded reading of untrusted bodies.

#include "kit/protocol/PelkoClientError.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pelko::kit {

class WireCoding {
public:
    // Deeper bodies are refused before any tree is built: the guest is not trusted with our stack.
    static constexpr std::size_t maxNestingDepth = 512;

    // A body of untrusted JSON; decodingError when it is not JSON or nests deeper than maxNestingDepth.
    static nlohmann::json parse(std::string_view bytes);
    // Compact JSON text; encodingError for text that is not UTF-8 or nesting beyond maxNestingDepth.
    static std::string dump(const nlohmann::json& value);
    // How deeply arrays and objects nest in the text (strings skipped); stops counting past `limit`.
    static std::size_t nestingDepth(std::string_view bytes, std::size_t limit);

    template <typename T>
    static T decodeBody(std::string_view bytes) {
        return decode<T>(parse(bytes));
    }
    template <typename T>
    static std::string encodeBody(const T& value) {
        return dump(encode(value));
    }

    // One JSON value as T: text, Boolean, double, signed 32/64-bit integer, list, or a record with
    // `static T decode(const nlohmann::json&)`.
    template <typename T>
    static T decode(const nlohmann::json& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            return decodeString(value);
        } else if constexpr (std::is_same_v<T, bool>) {
            return decodeBool(value);
        } else if constexpr (std::is_same_v<T, double>) {
            return decodeDouble(value);
        } else if constexpr (std::is_integral_v<T>) {
            static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>,
                          "wire integers are signed 32- or 64-bit");
            return static_cast<T>(
                decodeInteger(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        } else if constexpr (IsVector<T>::value) {
            const auto& array = expectArray(value);
            T list;
            list.reserve(array.size());
            for (const auto& element : array)
                list.push_back(decode<typename T::value_type>(element));
            return list;
        } else {
            return T::decode(value);
        }
    }

    template <typename T>
    static nlohmann::json encode(const T& value) {
        if constexpr (std::is_same_v<T, double>) {
            return encodeDouble(value);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                             std::is_integral_v<T>) {
            return value;
        } else if constexpr (IsVector<T>::value) {
            auto array = nlohmann::json::array();
            for (const auto& element : value)
                array.push_back(encode(element));
            return array;
        } else {
            return value.encode();
        }
    }

    // The object a record decodes from; decodingError for any other JSON value.
    static const nlohmann::json& expectObject(const nlohmann::json& value);

    // A member that must be present and not null.
    template <typename T>
    static T required(const nlohmann::json& object, const char* key) {
        const auto* member = find(object, key);
        if (!member)
            throw PelkoClientError::decodingError();
        return decode<T>(*member);
    }
    // A member that may be missing or null (both absent); present, it must be valid.
    template <typename T>
    static std::optional<T> optional(const nlohmann::json& object, const char* key) {
        const auto* member = find(object, key);
        if (!member)
            return std::nullopt;
        return decode<T>(*member);
    }

    template <typename T>
    static void put(nlohmann::json& object, const char* key, const T& value) {
        object[key] = encode(value);
    }
    // An absent value is left out, never written as null.
    template <typename T>
    static void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
        if (value)
            object[key] = encode(*value);
    }

private:
    template <typename T>
    struct IsVector : std::false_type {};
    template <typename E>
    struct IsVector<std::vector<E>> : std::true_type {};

    // The member under key, or null when it is missing or JSON null.
    static const nlohmann::json* find(const nlohmann::json& object, const char* key);
    static const nlohmann::json& expectArray(const nlohmann::json& value);
    static std::string decodeString(const nlohmann::json& value);
    static bool decodeBool(const nlohmann::json& value);
    static double decodeDouble(const nlohmann::json& value);
    static std::int64_t decodeInteger(const nlohmann::json& value, std::int64_t min, std::int64_t max);
    static nlohmann::json encodeDouble(double value);
};

}  // namespace pelko::kit
