#pragma once
// The coding rules of "config.json": strict JSON types and exact integer widths on reading,
// errors that name the member's place, and the pretty form with sorted keys and "\/" escapes.

#include "kit/bundle/ISO8601Date.h"
#include "kit/bundle/JSONCodingError.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pelko::kit {

class ConfigJSON {
public:
    // JSONCodingError when the text is not JSON.
    static nlohmann::json parse(std::string_view text);
    // Two-space indentation, keys sorted by their bytes, "/" written as "\/", UTF-8 kept as it is;
    // JSONCodingError for text that is not UTF-8.
    static std::string prettyText(const nlohmann::json& value);

    // One JSON object of the document; `place` is its path from the top ("" for the top itself).
    class Object {
    public:
        // JSONCodingError when the value is not an object.
        Object(const nlohmann::json& value, std::string place);

        // A member that must be present and not null.
        template <typename T>
        T required(const char* key) const {
            const auto* member = find(key);
            if (!member)
                throw JSONCodingError("The required key '" + place(key) + "' is missing or null.");
            return decode<T>(*member, place(key));
        }
        // Missing and null both read as absent; a present value must be valid.
        template <typename T>
        std::optional<T> optional(const char* key) const {
            const auto* member = find(key);
            if (!member)
                return std::nullopt;
            return decode<T>(*member, place(key));
        }
        // The dotted place of a member, for a record's own error sentences.
        std::string place(const char* key) const;

    private:
        const nlohmann::json* find(const char* key) const;
        const nlohmann::json& m_value;
        std::string m_place;
    };

    // A value of a supported type: text, Boolean, double, the integer types of the record,
    // Date, QUuid, lists, and records with `static T decode(const ConfigJSON::Object&)`.
    template <typename T>
    static T decode(const nlohmann::json& value, const std::string& place) {
        if constexpr (std::is_same_v<T, std::string>) {
            return decodeString(value, place);
        } else if constexpr (std::is_same_v<T, bool>) {
            return decodeBool(value, place);
        } else if constexpr (std::is_same_v<T, double>) {
            return decodeDouble(value, place);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return decodeInt64(value, place);
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
            return static_cast<T>(decodeUnsigned(value, place, sizeof(T) * 8));
        } else if constexpr (std::is_same_v<T, Date>) {
            return decodeDate(value, place);
        } else if constexpr (std::is_same_v<T, QUuid>) {
            return decodeUUID(value, place);
        } else if constexpr (IsVector<T>::value) {
            if (!value.is_array())
                throw JSONCodingError("The value at '" + place + "' is not a list.");
            T list;
            list.reserve(value.size());
            for (std::size_t i = 0; i < value.size(); ++i)
                list.push_back(
                    decode<typename T::value_type>(value[i], place + "[" + std::to_string(i) + "]"));
            return list;
        } else {
            return T::decode(Object(value, place));
        }
    }

    template <typename T>
    static nlohmann::json encode(const T& value) {
        if constexpr (std::is_same_v<T, double>) {
            return encodeDouble(value);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                             std::is_integral_v<T>) {
            return value;
        } else if constexpr (std::is_same_v<T, Date>) {
            return iso8601Text(value);
        } else if constexpr (std::is_same_v<T, QUuid>) {
            return encodeUUID(value);
        } else if constexpr (IsVector<T>::value) {
            auto array = nlohmann::json::array();
            for (const auto& element : value)
                array.push_back(encode(element));
            return array;
        } else {
            return value.encode();
        }
    }

    template <typename T>
    static void put(nlohmann::json& object, const char* key, const T& value) {
        object[key] = encode(value);
    }
    // An absent value is left out of the file, never written as null.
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

    static std::string decodeString(const nlohmann::json& value, const std::string& place);
    static bool decodeBool(const nlohmann::json& value, const std::string& place);
    static double decodeDouble(const nlohmann::json& value, const std::string& place);
    static std::int64_t decodeInt64(const nlohmann::json& value, const std::string& place);
    static std::uint64_t decodeUnsigned(const nlohmann::json& value, const std::string& place, int bits);
    static Date decodeDate(const nlohmann::json& value, const std::string& place);
    static QUuid decodeUUID(const nlohmann::json& value, const std::string& place);
    static nlohmann::json encodeDouble(double value);
    static std::string encodeUUID(const QUuid& value);
};

}  // namespace pelko::kit
