// One way to name, read, check, write and remove the records beside the guest's disk.
#include "platform/guestdisk/GuestDiskRecord.h"

#include "platform/files/OpenFolder.h"
#include "platform/files/RegularFileReader.h"
#include "platform/files/SlashPath.h"
#include "platform/virt/HostPathCoding.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace pelko::platform {

namespace fs = std::filesystem;

GuestDiskRecord::GuestDiskRecord(const fs::path& disk, std::string_view kind, std::size_t byteLimit)
    : m_path(disk.parent_path() / ("." + disk.filename().string() + "." + std::string(kind))),
      m_byteLimit(byteLimit) {}

// A failure to read becomes a state with its reason, so callers get no exception from the file
// reader.
GuestDiskRecord::Bytes GuestDiskRecord::readBytes() const {
    using State = Contents::State;
    std::string bytes;
    try {
        bytes = RegularFileReader::readAll(m_path, m_byteLimit, O_NOFOLLOW);
    } catch (const RegularFileError& error) {
        // The empty braces give the default state, absent: a missing record is an ordinary answer,
        // not a problem.
        if (error.code() == std::errc::no_such_file_or_directory)
            return {};
        // A link in the record's place is refused by O_NOFOLLOW as a loop.
        const std::string problem = error.code() == std::errc::too_many_symbolic_link_levels
                                        ? "it is a symbolic link."
                                        : error.reason() + ".";
        return {{State::unreadable, nullptr, problem}, {}};
    } catch (const std::exception& error) {
        return {{State::unreadable, nullptr, std::string(error.what()) + "."}, {}};
    }
    // Told apart here because parsed() would call an empty text "not JSON" and lose that the
    // writer had more to say.
    if (bytes.empty())
        return {{State::unwritten, nullptr, {}}, {}};
    return {{State::read, nullptr, {}}, std::move(bytes)};
}

GuestDiskRecord::Contents GuestDiskRecord::parsed(Bytes read) {
    if (read.contents.state != Contents::State::read)
        return std::move(read.contents);
    // The last argument makes bad JSON come back as a discarded value instead of an exception.
    auto value = nlohmann::json::parse(read.bytes, nullptr, false);
    if (value.is_discarded())
        return {Contents::State::unreadable, nullptr, "it is not JSON."};
    // Any JSON value counts as read here, even a bare number; its shape is checked later, by
    // listIn() and the item readers.
    return {Contents::State::read, std::move(value), {}};
}

// The newline counts towards the limit too: {"text":""} around ten control characters of six bytes
// each is 71 bytes, 72 with it.
std::string GuestDiskRecord::bytesOf(const nlohmann::json& value) {
    return value.dump() + "\n";
}

int GuestDiskRecord::write(const nlohmann::json& value) const {
    std::string bytes;
    try {
        bytes = bytesOf(value);
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8: every path goes through HostPathCoding, which never gives such.
        return EINVAL;
    }
    // Measured on the finished bytes, as escapes make them longer than the text they hold; too
    // large a record leaves the old one untouched.
    return bytes.size() > m_byteLimit ? EFBIG : replaceWith(bytes);
}

int GuestDiskRecord::writeUnwritten() const {
    return replaceWith({});
}

int GuestDiskRecord::replaceWith(std::string_view bytes) const {
    const auto folder = OpenFolder::open(m_path.parent_path());
    if (!folder)
        return errno;
    const std::string name = m_path.filename().string();
    // A folder in the record's place (no record makes one) would refuse the rename over it.
    if (const auto status = folder->entryStatus(name); status && S_ISDIR(status->st_mode))
        if (const int error = folder->remove(name))
            return error;
    return folder->replaceFile(name, bytes);
}

int GuestDiskRecord::remove() const {
    const auto folder = OpenFolder::open(m_path.parent_path());
    if (!folder)
        return errno;
    const std::string name = m_path.filename().string();
    // Already gone counts as removed; any other failure to look is passed on.
    if (!folder->entryStatus(name))
        return errno == ENOENT ? 0 : errno;
    if (const int error = folder->remove(name))
        return error;
    // The folder is flushed so that the removal itself outlasts a crash.
    return folder->sync();
}

// An unwritten record carries no problem text, so its reason is supplied here.
std::string GuestDiskRecord::problemOf(const Contents& contents) {
    return contents.state == Contents::State::unwritten ? "it could not be written." : contents.problem;
}

// The pointer leads into `value`, so it holds only as long as that does; exactly `limit` entries
// still pass.
const nlohmann::json* GuestDiskRecord::listIn(const nlohmann::json& value, std::size_t limit) {
    if (!value.is_object())
        return nullptr;
    const auto entries = value.find("entries");
    return entries != value.end() && entries->is_array() && entries->size() <= limit ? &*entries : nullptr;
}

std::optional<std::uint64_t> GuestDiskRecord::numberAt(const nlohmann::json& item, const char* key,
                                                       std::uint64_t largest) {
    const auto number = item.find(key);
    // Parsed -1 and 1.0 are refused here, before get() could convert them. A value built in code
    // from a signed int is refused too, even when positive.
    if (number == item.end() || !number->is_number_unsigned())
        return std::nullopt;
    const auto value = number->get<std::uint64_t>();
    return value <= largest ? std::optional(value) : std::nullopt;
}

std::optional<std::string> GuestDiskRecord::guestPathAt(const nlohmann::json& item, const char* key) {
    const auto value = item.find(key);
    if (value == item.end())
        return std::nullopt;
    const auto path = decodeHostPath(*value);
    // Checked after decoding, so that a path written as encoded bytes meets the same rule as plain
    // text: "../up" and "/abs" both give nothing.
    if (!path || !isPlainRelativePath(path->native()))
        return std::nullopt;
    return path->native();
}

}  // namespace pelko::platform
