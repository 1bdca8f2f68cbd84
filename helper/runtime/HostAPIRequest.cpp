// Reading and parsing one automation request. The header end is searched in the raw bytes so that
// a large body is never decoded.
#include "helper/runtime/HostAPIRequest.h"

#include "platform/text/WellFormedUTF8.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace pelko::helper {
namespace {

// Turns the raw bytes of one request into a HostAPIRequest by slicing views, copying only what it
// returns. headerText cuts off what precedes the blank line and checks its UTF-8, contentLength
// reads the announced size from such text, and parse fills the struct from the header text and the
// raw bytes. No state is kept between calls; HostAPIRequestReader calls headerText first, and
// contentLength only once that succeeded.
constexpr std::string_view separator = "\r\n\r\n";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or all blanks must leave here: substr with npos as its start would throw.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The views point into `text`, which must outlive them. There is at least one entry even for empty
// text, which parse relies on when it takes the front; "a\r\n" gives "a" and "".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            result.push_back(text.substr(start));
            return result;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// Only A to Z in `line` are folded, whatever the locale, so `prefix` must already be lower case.
bool startsWithLowered(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = line[i];
        const char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lowered != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

std::int64_t HostAPIRequest::contentLength(std::string_view headerText) {
    std::int64_t length = 0;
    for (const auto line : lines(headerText)) {
        if (!startsWithLowered(line, "content-length:"))
            continue;
        // 15 is the length of "content-length:".
        auto number = trimmed(line.substr(15));
        // from_chars takes a "-" but no "+"; one "+" is allowed before the digits.
        if (!number.empty() && number.front() == '+' && number.size() > 1 && number[1] != '-')
            number.remove_prefix(1);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The number must fill the whole value: "12abc" or one too large for 64 bits counts as 0,
        // while "-5" stays -5 and the reader raises it to 0.
        const bool parsed = !number.empty() && error == std::errc() && end == number.data() + number.size();
        length = parsed ? value : 0;
    }
    return length;
}

std::optional<std::string> HostAPIRequest::headerText(std::string_view received) {
    if (received.empty())
        return std::nullopt;
    const auto found = received.find(separator);
    const std::string_view header = found == std::string_view::npos ? received : received.substr(0, found);
    if (!platform::isWellFormedUTF8(header))
        return std::nullopt;
    return std::string(header);
}

HostAPIRequest HostAPIRequest::parse(std::string_view headerText, std::string_view rawData) {
    HostAPIRequest request;
    const auto all = lines(headerText);
    std::vector<std::string_view> pieces;
    const std::string_view requestLine = all.front();
    std::size_t start = 0;
    // Empty pieces are dropped, so repeated spaces between method and path do no harm. An empty
    // request line leaves no pieces, and the defaults below apply.
    while (start <= requestLine.size()) {
        const auto end = std::min(requestLine.find(' ', start), requestLine.size());
        if (end > start)
            pieces.push_back(requestLine.substr(start, end - start));
        start = end + 1;
    }
    request.method = pieces.empty() ? std::string() : std::string(pieces[0]);
    request.path = pieces.size() < 2 ? std::string("/") : std::string(pieces[1]);
    // Stopping at the first empty line lets the text be passed with or without its closing blank
    // line.
    for (std::size_t i = 1; i < all.size() && !all[i].empty(); ++i) {
        // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value.
        const auto colon = all[i].find(':');
        if (colon == std::string_view::npos)
            continue;
        request.headers[std::string(trimmed(all[i].substr(0, colon)))] =
            std::string(trimmed(all[i].substr(colon + 1)));
    }
    const auto found = rawData.find(separator);
    // Everything after the separator becomes the body; the announced length is not applied here.
    if (found != std::string_view::npos && found + separator.size() < rawData.size())
        request.body = std::string(rawData.substr(found + separator.size()));
    return request;
}

std::string HostAPIRequest::endpointPath() const {
    return path.substr(0, path.find('?'));
}

std::optional<std::string> HostAPIRequest::header(std::string_view name) const {
    if (const auto found = headers.find(std::string(name)); found != headers.end())
        return found->second;
    std::string lowered(name);
    // The cast keeps bytes above 0x7f from reaching tolower as negative values, which is
    // undefined.
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto found = headers.find(lowered); found != headers.end())
        return found->second;
    return std::nullopt;
}

}  // namespace pelko::helper
