// Writing and reading the save file. Reading checks the blobs' sizes against the file's length
// before it takes any of them, so a file cut short or grown is refused whole.
#include "peers/guest/SavedState.h"

#include "peers/guest/GuestError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/RegularFileReader.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/SavedStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace pelko::guest {

namespace {

using platform::SavedStateFile;

GuestError damaged() {
    return GuestError("The saved state is damaged.");
}

// Reads buffered lines from the start of the file, then exact counts of bytes after them.
class SaveFileReader {
public:
    explicit SaveFileReader(const std::filesystem::path& path) : m_path(path) {
        try {
            m_file = platform::RegularFileReader::open(path, O_RDONLY, std::numeric_limits<std::size_t>::max());
        } catch (const platform::RegularFileError&) {
            throw GuestError("The save file " + path.string() + " cannot be read.");
        }
        struct stat status {};
        ::fstat(m_file.get(), &status);
        m_size = std::uint64_t(status.st_size);
    }

    // The next line without its line feed; what is left when no line feed follows.
    std::string line() {
        std::string text;
        for (;;) {
            const auto end = m_buffer.find('\n', m_start);
            if (end != std::string::npos) {
                text.append(m_buffer, m_start, end - m_start);
                m_start = end + 1;
                return text;
            }
            text.append(m_buffer, m_start);
            m_start = 0;
            m_buffer.resize(65536);
            const ssize_t got = platform::DescriptorIO::readSome(m_file.get(), m_buffer.data(), m_buffer.size());
            if (got < 0)
                throw GuestError("The save file " + m_path.string() + " cannot be read.");
            m_buffer.resize(std::size_t(got));
            m_consumed += std::uint64_t(got);
            if (got == 0)
                return text;
        }
    }

    // Bytes after the lines read so far.
    std::uint64_t remaining() const { return m_size - m_consumed + (m_buffer.size() - m_start); }

    std::string bytes(std::size_t count) {
        std::string data(count, '\0');
        const std::size_t buffered = std::min(count, m_buffer.size() - m_start);
        data.replace(0, buffered, m_buffer, m_start, buffered);
        m_start += buffered;
        for (std::size_t done = buffered; done < count;) {
            const ssize_t got = platform::DescriptorIO::readSome(m_file.get(), data.data() + done, count - done);
            if (got <= 0)
                throw damaged();
            done += std::size_t(got);
            m_consumed += std::uint64_t(got);
        }
        return data;
    }

private:
    std::filesystem::path m_path;
    platform::UniqueFd m_file;
    std::uint64_t m_size = 0;
    std::uint64_t m_consumed = 0;
    std::string m_buffer;
    std::size_t m_start = 0;
};

}  // namespace

nlohmann::json SavedStateToWrite::borrowBlob(std::string_view bytes) {
    blobs.push_back(bytes);
    return {{"blob", blobs.size() - 1}};
}

nlohmann::json SavedStateToWrite::keepBlob(std::string bytes) {
    return borrowBlob(kept.emplace_back(std::move(bytes)));
}

std::string SavedGuestState::takeBlob(const nlohmann::json& reference) {
    const auto index = reference.find("blob");
    if (index == reference.end() || !index->is_number_unsigned() || index->get<std::size_t>() >= blobs.size())
        throw damaged();
    return std::move(blobs[index->get<std::size_t>()]);
}

void SavedState::write(const std::filesystem::path& path, const std::string& fingerprint,
                       const SavedStateToWrite& saved) {
    const nlohmann::json header = {
        {"format", SavedStateFile::format}, {"version", SavedStateFile::version}, {"fingerprint", fingerprint}};
    nlohmann::json state = saved.state;
    auto& sizes = state["blobs"] = nlohmann::json::array();
    for (const auto& blob : saved.blobs)
        sizes.push_back(blob.size());
    const std::string lines =
        header.dump() + "\n" + state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::filesystem::path temporary = path.string() + ".partial";
    platform::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file)
        throw GuestError::internal("The save file " + path.string() + " cannot be written.");
    bool written = platform::DescriptorIO::writeAll(file.get(), lines, 1 << 20) == 0;
    for (std::size_t i = 0; written && i < saved.blobs.size(); ++i)
        written = platform::DescriptorIO::writeAll(file.get(), saved.blobs[i], 1 << 20) == 0;
    // Closing is checked too: a file system may report a lost write only then.
    written = written && ::fsync(file.get()) == 0 && file.close() == 0;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw GuestError::internal("The save file " + path.string() + " could not be written completely.");
    }
}

SavedGuestState SavedState::read(const std::filesystem::path& path, const std::string& fingerprint) {
    SaveFileReader file(path);
    const auto header = nlohmann::json::parse(file.line(), nullptr, false);
    const auto version = SavedStateFile::readableVersion(header);
    if (!version)
        throw GuestError("The file " + path.string() + " is not a saved state.");
    if (header.value("fingerprint", nlohmann::json()) != fingerprint)
        throw GuestError("The saved state was made for another configuration.");
    SavedGuestState saved;
    saved.state = nlohmann::json::parse(file.line(), nullptr, false);
    if (saved.state.is_discarded() || !saved.state.is_object())
        throw damaged();
    if (*version == 1)
        return saved;
    const auto sizes = saved.state.find("blobs");
    if (sizes == saved.state.end() || !sizes->is_array())
        throw damaged();
    std::uint64_t total = 0;
    for (const auto& size : *sizes) {
        if (!size.is_number_unsigned())
            throw damaged();
        total += std::min(size.get<std::uint64_t>(), file.remaining() + 1);
        if (total > file.remaining())
            throw damaged();
    }
    if (total != file.remaining())
        throw damaged();
    for (const auto& size : *sizes)
        saved.blobs.push_back(file.bytes(size.get<std::size_t>()));
    saved.state.erase(sizes);
    return saved;
}

}  // namespace pelko::guest
