// One small JSON object: {"guest": hex digest, "host": hex digest, "hostDealtWith": bool}, a digest
// left out when there is none.
#include "helper/services/ClipboardResumeRecord.h"

#include "helper/services/RuntimeFolderRecord.h"
#include "kit/bundle/StableHash.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace pelko::helper {

namespace {

// Turns a resume record into JSON with hex digests and back. Saving writes the flag every time and
// a digest only when it is set; taking checks the flag first, then decodes whichever digests are
// present. The file name comes from the bundle path alone, so a record is found only under the
// path it was saved with.
constexpr std::size_t digestSize = 32;

std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type matters: a byte such as 0xfe held in a signed char would be negative and
    // index outside the table. Here it gives 15 and 14, so "fe".
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

int valueOfDigit(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    // Upper case ends here too, since hexOf never writes it.
    return -1;
}

// The digest a record names; throws std::invalid_argument for anything but 64 lower-case digits.
std::string digestOf(const nlohmann::json& value) {
    // Throws nlohmann's type error when the value is not a string, null included; take() catches
    // that along with the invalid_argument below.
    const auto& hex = value.get_ref<const std::string&>();
    if (hex.size() != 2 * digestSize ||
        !std::all_of(hex.begin(), hex.end(), [](char digit) { return valueOfDigit(digit) >= 0; }))
        throw std::invalid_argument("not a digest");
    std::string bytes;
    // The even length checked above keeps at + 1 in range. "4f" becomes 4 << 4 | 15, which is
    // 0x4f.
    for (std::size_t at = 0; at < hex.size(); at += 2)
        bytes += char(valueOfDigit(hex[at]) << 4 | valueOfDigit(hex[at + 1]));
    return bytes;
}

}  // namespace

std::string ClipboardResumeRecord::fileName(const std::string& bundlePath) {
    return "clipboard-" + kit::stableHash(bundlePath);
}

void ClipboardResumeRecord::save(const std::filesystem::path& folder, const std::string& bundlePath) const {
    nlohmann::json record = {{"hostDealtWith", hostDealtWith}};
    if (guestDigest)
        record["guest"] = hexOf(*guestDigest);
    if (hostDigest)
        record["host"] = hexOf(*hostDigest);
    RuntimeFolderRecord::save(folder, fileName(bundlePath), record, "The clipboard record cannot be written");
}

std::optional<ClipboardResumeRecord> ClipboardResumeRecord::take(const std::filesystem::path& folder,
                                                                 const std::string& bundlePath) {
    const auto json = RuntimeFolderRecord::take(folder, fileName(bundlePath), largestFile);
    // The order matters: operator[] on a const object needs the key to exist, so contains() comes
    // first.
    if (!json || !json->is_object() || !json->contains("hostDealtWith") ||
        !(*json)["hostDealtWith"].is_boolean())
        return std::nullopt;
    ClipboardResumeRecord record;
    record.hostDealtWith = (*json)["hostDealtWith"].get<bool>();
    // One bad digest voids the whole record, so a resume never works from half of one.
    try {
        if (json->contains("guest"))
            record.guestDigest = digestOf((*json)["guest"]);
        if (json->contains("host"))
            record.hostDigest = digestOf((*json)["host"]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return record;
}

void ClipboardResumeRecord::discard(const std::filesystem::path& folder, const std::string& bundlePath) {
    RuntimeFolderRecord::discard(folder, fileName(bundlePath));
}

}  // namespace pelko::helper
