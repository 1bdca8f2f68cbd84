// The textual form is what the transfer log lines print for each state change.
#include "helper/services/FileTransferState.h"

#include <charconv>

namespace pelko::helper {

namespace {

// The shortest text that reads back as the same double, with ".0" on whole numbers (1.0, 0.95).
std::string decimal(double value) {
    char buffer[64];
    // to_chars writes no terminating zero, so the returned pointer is what marks the end of the
    // text.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // A whole number such as 1 comes out as "1" and gets the suffix. A point, an exponent (1e-05)
    // or the letters of inf and nan keep the text as it is.
    if (text.find_first_of(".eni") == std::string::npos)
        text += ".0";
    return text;
}

std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (const char c : text) {
        // A backslash goes before each quote and backslash, so a"b is written as "a\"b" and the
        // closing quote stays recognisable.
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + "\"";
}

}  // namespace

std::string FileTransferState::description() const {
    switch (m_kind) {
        case Kind::transferring:
            return "transferring(progress: " + decimal(m_progress) + ")";
        case Kind::completed:
            return "completed(path: " + quoted(m_text) + ")";
        case Kind::failed:
            return "failed(error: " + quoted(m_text) + ")";
        case Kind::idle:
            return "idle";
        case Kind::preparing:
            return "preparing";
    }
    // Reached only if m_kind holds none of the enumerators. Without a default case, compilers can
    // warn about a Kind the switch lacks.
    return "idle";
}

bool FileTransferState::operator==(const FileTransferState& other) const {
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
        case Kind::transferring:
            // The comparison is exact, without a tolerance.
            return m_progress == other.m_progress;
        case Kind::completed:
        case Kind::failed:
            return m_text == other.m_text;
        case Kind::idle:
        case Kind::preparing:
            return true;
    }
    return true;
}

}  // namespace pelko::helper
