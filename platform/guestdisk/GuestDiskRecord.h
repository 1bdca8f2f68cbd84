#pragma once
// A small record beside the guest's disk (".disk.img.unstored", ".disk.img.widened"), kept one
// way for all of them: named after the disk; read only when it is a regular file within its size
// limit, and then taken whole or not at all; written whole and durably in the disk's folder, never
// through a link, and checked against the very limit it is read with, so that no record is written
// that its reader refuses.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::platform {

class GuestDiskRecord {
public:
    // The record `kind` beside `disk` ("disk.img" and "unstored" make ".disk.img.unstored"), of
    // at most `byteLimit` bytes, read or written.
    GuestDiskRecord(const std::filesystem::path& disk, std::string_view kind, std::size_t byteLimit);

    const std::filesystem::path& path() const { return m_path; }

    // What stands in the record's place.
    struct Contents {
        enum class State {
            absent,      // nothing
            unwritten,   // an empty record: its writer had more to say than it could write
            unreadable,  // anything that is no record: a link, a folder, a FIFO, too large, no JSON
            read,        // `value` holds it
        };
        State state = State::absent;
        nlohmann::json value;
        // Why it is unreadable, completing "… cannot be read: " (with its full stop).
        std::string problem;
    };
    // Never follows a link in the record's place, never waits on a FIFO, and reads nothing of a
    // file larger than the limit.
    Contents read() const { return parsed(readBytes()); }
    // As read() but for its last step: a record's bytes come in `bytes` (`value` stays empty), for a
    // reader that knows them already; parsed() takes that step.
    struct Bytes {
        Contents contents;
        std::string bytes;
    };
    Bytes readBytes() const;
    static Contents parsed(Bytes read);

    // The bytes `value` is written as.
    static std::string bytesOf(const nlohmann::json& value);
    // Replaces the record with `value`, whole and flushed (OpenFolder::replaceFile) whatever
    // stands in its place (removed as it stands, never written through); EFBIG, with nothing
    // written, when its bytes are more than the limit. 0 or the error number; the record is then
    // as it was.
    int write(const nlohmann::json& value) const;
    // Replaces the record with an empty one, which read() tells as unwritten: a host's file system
    // that has no room left for a record's bytes still takes an empty file. 0 or the error number.
    int writeUnwritten() const;
    // Removes the record as it stands, durably. 0 (also when there is none) or the error number.
    int remove() const;

    // The entries of a record {"entries": [...]} of at most `limit` entries, each made by
    // `entryOf` (nothing when the item is not one, which `entryIs` then tells): none when there is
    // no record; nothing, with why in `problem`, when the record tells nothing sure. With
    // `skipped`, an item that is no entry is handed to it, with its number from 1, and left out.
    template <typename Entry, typename EntryOf>
    static std::optional<std::vector<Entry>> entriesIn(
        const Contents& contents, std::size_t limit, std::string* problem, std::string_view entryIs,
        const EntryOf& entryOf, const std::function<void(std::size_t, const nlohmann::json&)>& skipped = {}) {
        const auto unknown = [&](const std::string& why) {
            if (problem)
                *problem = why;
            return std::nullopt;
        };
        if (contents.state != Contents::State::read)
            return contents.state == Contents::State::absent ? std::optional(std::vector<Entry>{})
                                                             : unknown(problemOf(contents));
        const nlohmann::json* list = listIn(contents.value, limit);
        if (!list)
            return unknown("it is no list of at most " + std::to_string(limit) + " entries.");
        std::vector<Entry> entries;
        entries.reserve(list->size());
        for (std::size_t number = 1; const nlohmann::json& item : *list) {
            std::optional<Entry> entry = item.is_object() ? entryOf(item) : std::nullopt;
            if (entry)
                entries.push_back(std::move(*entry));
            else if (skipped)
                skipped(number, item);
            else
                return unknown("its entry " + std::to_string(number) + " is not " + std::string(entryIs) +
                               ".");
            ++number;
        }
        return entries;
    }

    // What a record's item holds, checked: an unsigned number of at most `largest` under `key` of the object
    // `item`; a safe guest path under `key`, written as host paths are (HostPathCoding). Nothing when the
    // value is not that.
    static std::optional<std::uint64_t> numberAt(const nlohmann::json& item, const char* key,
                                                 std::uint64_t largest);
    static std::optional<std::string> guestPathAt(const nlohmann::json& item, const char* key);

private:
    // Why contents that were not read tell nothing sure, completing "… cannot be read: ".
    static std::string problemOf(const Contents& contents);
    static const nlohmann::json* listIn(const nlohmann::json& value, std::size_t limit);

    int replaceWith(std::string_view bytes) const;

    std::filesystem::path m_path;
    std::size_t m_byteLimit;
};

}  // namespace pelko::platform
