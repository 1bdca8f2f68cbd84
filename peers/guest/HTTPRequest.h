#pragma once
// One request read from an agent connection: method, target, headers and, unless streamed, the body.

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::guest {

struct HTTPRequest {
    // Header names compare without regard to letter case, as HTTP has it.
    struct NameLess {
        bool operator()(const std::string& a, const std::string& b) const {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) <
                       std::tolower(static_cast<unsigned char>(y));
            });
        }
    };

    std::string method;
    std::string target;
    std::map<std::string, std::string, NameLess> headers;
    std::optional<unsigned long long> contentLength;
    std::string body;

    // The target up to its first "?".
    std::string path() const { return target.substr(0, target.find('?')); }
    std::optional<std::string> header(const std::string& name) const {
        const auto found = headers.find(name);
        if (found == headers.end())
            return std::nullopt;
        return found->second;
    }
};

}  // namespace pelko::guest
