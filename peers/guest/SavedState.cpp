// Writing and reading the save file. Reading checks the blobs' sizes against the file's length
// before it takes any of them, so a file cut short or grown is refused whole, and reads a blob
// only when the restore takes it.
#include "peers/guest/SavedState.h"

#include "peers/guest/GuestError.h"
#include "platform/files/DataCopy.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/FileDataRegion.h"
#include "platform/files/RegularFileReader.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/SavedStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace pelko::guest {

namespace {

using platform::SavedStateFile;

GuestError damaged() {
    return GuestError("The saved state is damaged.");
}

// Reads buffered lines from the start of the file, each up to a limit, and tells where in the
// file the bytes after them begin.
class SaveFileReader {
public:
    explicit SaveFileReader(const std::filesystem::path& path) : m_path(path) {
        try {
            m_file =
                platform::RegularFileReader::open(path, O_RDONLY, std::numeric_limits<std::size_t>::max());
        } catch (const platform::RegularFileError&) {
            throw GuestError("The save file " + path.string() + " cannot be read.");
        }
        struct stat status {};
        if (::fstat(m_file.get(), &status) != 0)
            throw GuestError("The save file " + path.string() + " cannot be read.");
        m_size = std::uint64_t(status.st_size);
    }

    // The next line without its line feed; what is left when no line feed follows; nothing when
    // it is longer than `longest`, read no further than that.
    std::optional<std::string> line(std::size_t longest) {
        std::string text;
        for (;;) {
            const auto end = m_buffer.find('\n', m_start);
            const std::size_t length = (end == std::string::npos ? m_buffer.size() : end) - m_start;
            if (text.size() + length > longest)
                return std::nullopt;
            text.append(m_buffer, m_start, length);
            if (end != std::string::npos) {
                m_start = end + 1;
                return text;
            }
            m_start = 0;
            m_buffer.resize(65536);
            const ssize_t got =
                platform::DescriptorIO::readSome(m_file.get(), m_buffer.data(), m_buffer.size());
            if (got < 0)
                throw GuestError("The save file " + m_path.string() + " cannot be read.");
            m_buffer.resize(std::size_t(got));
            m_consumed += std::uint64_t(got);
            if (got == 0)
                return text;
        }
    }

    // Where in the file the bytes after the lines read so far begin.
    std::uint64_t position() const { return m_consumed - (m_buffer.size() - m_start); }
    std::uint64_t remaining() const { return m_size - std::min(m_size, position()); }

    platform::UniqueFd release() { return std::move(m_file); }

private:
    std::filesystem::path m_path;
    platform::UniqueFd m_file;
    std::uint64_t m_size = 0;
    std::uint64_t m_consumed = 0;
    std::string m_buffer;
    std::size_t m_start = 0;
};

// The state line as JSON, its values counted as they are parsed, so a line of many small ones
// is refused before it costs many times its own size.
nlohmann::json parseState(const std::string& line) {
    struct TooManyValues {};
    std::size_t values = 0;
    const nlohmann::json::parser_callback_t count = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json&) {
        using Event = nlohmann::json::parse_event_t;
        if ((event == Event::value || event == Event::object_start || event == Event::array_start) &&
            ++values > SavedState::mostStateValues)
            throw TooManyValues();
        return true;
    };
    try {
        return nlohmann::json::parse(line, count, false);
    } catch (const TooManyValues&) {
        throw GuestError("The saved state is damaged: its state holds more than " +
                         std::to_string(SavedState::mostStateValues) + " values.");
    }
}

// Copies the first `size` bytes of the open file `from` to the end of `to`, its holes left holes
// (a guest's file of a few bytes and a vast hole costs the save a few bytes); false when either
// fails or the file has fewer bytes by now.
bool copyDescriptorStart(int from, std::uint64_t size, int to) {
    struct stat status {};
    const off_t base = ::lseek(to, 0, SEEK_CUR);
    if (base < 0 || ::fstat(from, &status) != 0 || std::uint64_t(status.st_size) < size)
        return false;
    std::string buffer(std::size_t(std::min<std::uint64_t>(size, 1 << 20)), '\0');
    try {
        if (!platform::copyDataRegions(from, 0, size, to, std::uint64_t(base), buffer))
            return false;
    } catch (const platform::DataCopyError&) {
        return false;
    }
    // The file's end, a hole or not, and the next byte string after it.
    return ::ftruncate(to, base + off_t(size)) == 0 && ::lseek(to, base + off_t(size), SEEK_SET) >= 0;
}

bool copyFileStart(const std::filesystem::path& path, std::uint64_t size, int to) {
    platform::UniqueFd file;
    try {
        file = platform::RegularFileReader::open(path, O_RDONLY, std::numeric_limits<std::size_t>::max());
    } catch (const platform::RegularFileError&) {
        return false;
    }
    return copyDescriptorStart(file.get(), size, to);
}

}  // namespace

nlohmann::json SavedStateToWrite::borrowBlob(std::string_view bytes) {
    blobs.push_back({bytes, {}, bytes.size()});
    return {{"blob", blobs.size() - 1}};
}

nlohmann::json SavedStateToWrite::copyBlob(std::filesystem::path file, std::uint64_t size) {
    blobs.push_back({{}, std::move(file), size});
    return {{"blob", blobs.size() - 1}};
}

nlohmann::json SavedStateToWrite::copyBlob(int descriptor, std::uint64_t size) {
    blobs.push_back({{}, {}, size, descriptor});
    return {{"blob", blobs.size() - 1}};
}

std::size_t SavedGuestState::indexOf(const nlohmann::json& reference) const {
    const auto index = reference.find("blob");
    if (index == reference.end() || !index->is_number_unsigned() ||
        index->get<std::uint64_t>() >= m_blobs.size())
        throw damaged();
    return std::size_t(index->get<std::uint64_t>());
}

std::uint64_t SavedGuestState::blobSize(const nlohmann::json& reference) const {
    return m_blobs[indexOf(reference)].size;
}

std::uint64_t SavedGuestState::blobDataBytes(const nlohmann::json& reference) const {
    const Blob& blob = m_blobs[indexOf(reference)];
    std::uint64_t data = 0;
    for (std::uint64_t at = blob.offset;;) {
        const auto region = platform::nextFileDataRegion(m_file.get(), at, blob.offset + blob.size);
        if (!region)
            return data;
        data += region->end - region->start;
        at = region->end;
    }
}

const SavedGuestState::Blob& SavedGuestState::take(const nlohmann::json& reference) {
    Blob& found = m_blobs[indexOf(reference)];
    if (found.taken)
        throw GuestError("The saved state is damaged: it names one of its byte strings twice.");
    found.taken = true;
    return found;
}

std::string SavedGuestState::takeBlob(const nlohmann::json& reference) {
    const Blob& found = take(reference);
    std::string data(std::size_t(found.size), '\0');
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t got =
            ::pread(m_file.get(), data.data() + done, data.size() - done, off_t(found.offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw damaged();
        done += std::size_t(got);
    }
    return data;
}

void SavedGuestState::copyBlob(const nlohmann::json& reference, int target) {
    const Blob& found = take(reference);
    const auto unwritable = [](int error) {
        return GuestError::internal(std::string("A file of the saved state cannot be written: ") +
                                    std::strerror(error) + ".");
    };
    // Only the data between the file's holes is read and written: a byte string that is mostly a
    // hole stays one.
    std::string buffer(std::size_t(std::min<std::uint64_t>(found.size, 1 << 20)), '\0');
    try {
        if (!platform::copyDataRegions(m_file.get(), found.offset, found.offset + found.size, target, 0,
                                       buffer))
            throw damaged();
    } catch (const platform::DataCopyError& error) {
        if (error.side() == platform::DataCopyError::Side::read)
            throw damaged();
        throw unwritable(error.error());
    }
    if (::ftruncate(target, off_t(found.size)) != 0)
        throw unwritable(errno);
}

void SavedState::write(const std::filesystem::path& path, const std::string& fingerprint,
                       const SavedStateToWrite& saved) {
    const nlohmann::json header = {{"format", SavedStateFile::format},
                                   {"version", SavedStateFile::version},
                                   {"fingerprint", fingerprint}};
    nlohmann::json state = saved.state;
    auto& sizes = state["blobs"] = nlohmann::json::array();
    for (const auto& blob : saved.blobs)
        sizes.push_back(blob.file.empty() && blob.descriptor < 0 ? blob.bytes.size() : blob.size);
    const std::string lines =
        header.dump() + "\n" + state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::filesystem::path temporary = path.string() + ".partial";
    platform::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file)
        throw GuestError::internal("The save file " + path.string() + " cannot be written.");
    bool written = platform::DescriptorIO::writeAll(file.get(), lines, 1 << 20) == 0;
    for (std::size_t i = 0; written && i < saved.blobs.size(); ++i) {
        const auto& blob = saved.blobs[i];
        written = blob.descriptor >= 0 ? copyDescriptorStart(blob.descriptor, blob.size, file.get())
                  : blob.file.empty() ? platform::DescriptorIO::writeAll(file.get(), blob.bytes, 1 << 20) == 0
                                      : copyFileStart(blob.file, blob.size, file.get());
    }
    // Closing is checked too: a file system may report a lost write only then.
    written = written && ::fsync(file.get()) == 0 && file.close() == 0;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw GuestError::internal("The save file " + path.string() + " could not be written completely.");
    }
}

SavedGuestState SavedState::read(const std::filesystem::path& path, const std::string& fingerprint) {
    SaveFileReader file(path);
    const auto headerLine = file.line(SavedStateFile::longestHeader);
    const auto header = nlohmann::json::parse(headerLine.value_or(""), nullptr, false);
    const auto version = SavedStateFile::readableVersion(header);
    if (!version)
        throw GuestError("The file " + path.string() + " is not a saved state.");
    if (header.value("fingerprint", nlohmann::json()) != fingerprint)
        throw GuestError("The saved state was made for another configuration.");
    const std::size_t longest = *version == 1 ? longestFirstVersionStateLine : longestStateLine;
    const auto stateLine = file.line(longest);
    if (!stateLine)
        throw GuestError("The saved state is damaged: its state is longer than " + std::to_string(longest) +
                         " bytes.");
    SavedGuestState saved;
    saved.state = parseState(*stateLine);
    if (saved.state.is_discarded() || !saved.state.is_object())
        throw damaged();
    if (*version == 1)
        return saved;
    const auto sizes = saved.state.find("blobs");
    if (sizes == saved.state.end() || !sizes->is_array())
        throw damaged();
    // Every size is checked against what the file has before any blob is taken.
    std::uint64_t offset = file.position();
    for (const auto& size : *sizes) {
        if (!size.is_number_unsigned() || size.get<std::uint64_t>() > file.remaining() ||
            offset - file.position() + size.get<std::uint64_t>() > file.remaining())
            throw damaged();
        saved.m_blobs.push_back({offset, size.get<std::uint64_t>()});
        offset += size.get<std::uint64_t>();
    }
    if (offset - file.position() != file.remaining())
        throw damaged();
    saved.state.erase(sizes);
    saved.m_file = file.release();
    return saved;
}

}  // namespace pelko::guest
