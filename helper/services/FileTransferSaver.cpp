// The bytes go to a hidden temporary file beside the destination, which gets its attributes and
// permissions before it is renamed into place; a name that is taken is never replaced, even when
// another program takes it between our look and our rename (the no-replace rename of
// platform/files).
#include "helper/services/FileTransferSaver.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileNameFit.h"
#include "platform/files/NoReplaceRename.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace pelko::helper {

namespace fs = std::filesystem;

namespace {

// Past this many taken names the folder is surely not worth searching further.
constexpr int maxSuffix = 10000;

[[noreturn]] void fail(const std::string& what, int error) {
    throw FileTransferSaveError(what + ": " + std::strerror(error) + ".");
}

// The hidden temporary file, created exclusively so that nothing already there is touched; it
// gets the permissions an ordinary new file would get (0666 less the umask).
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& folder) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, ".pelkovm-fetch-%016llx.part",
                          static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
            m_path = folder / name;
            m_fd.reset(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
            if (m_fd)
                return;
            if (errno != EEXIST)
                fail("The file cannot be created in " + folder.string(), errno);
        }
        fail("The file cannot be created in " + folder.string(), EEXIST);
    }
    ~TemporaryFile() {
        m_fd.reset();
        if (!m_kept)
            ::unlink(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Writes the bytes, marks the file as downloaded and sets the permissions the guest gave.
    void fill(const kit::FetchedFile& file) {
        if (const int error = platform::DescriptorIO::writeAll(m_fd.get(), file.data))
            fail("The file " + file.filename + " cannot be written", error);
        if (::fsync(m_fd.get()) != 0)
            fail("The file " + file.filename + " cannot be written", errno);
        // Marking and permissions are best effort: the file is saved all the same.
        try {
            platform::setExtendedAttribute(
                m_path, FileTransferSaver::quarantineAttribute,
                FileTransferSaver::quarantineValue(std::chrono::system_clock::now()));
        } catch (const fs::filesystem_error&) {
        }
        if (file.permissions)
            ::fchmod(m_fd.get(), static_cast<mode_t>(*file.permissions & FileTransferSaver::keptPermissions));
        if (m_fd.close() != 0)
            fail("The file " + file.filename + " cannot be written", errno);
    }

    // Renames the file to the destination unless that name is taken; returns whether it did.
    bool moveToFreeName(const fs::path& destination) {
        const int error =
            platform::renameWithoutReplacing(AT_FDCWD, m_path.c_str(), AT_FDCWD, destination.c_str());
        if (error == EEXIST)
            return false;
        if (error != 0)
            fail("The file cannot be saved as " + destination.string(), error);
        m_kept = true;
        return true;
    }

    void replace(const fs::path& destination) {
        if (::rename(m_path.c_str(), destination.c_str()) != 0)
            fail("The file cannot be saved as " + destination.string(), errno);
        m_kept = true;
    }

private:
    fs::path m_path;
    platform::UniqueFd m_fd;
    bool m_kept = false;
};

// "report.pdf" with n = 2 gives "report (2).pdf".
std::string numberedName(const std::string& name, int n) {
    return platform::taggedFileName(name, " (" + std::to_string(n) + ")");
}

// The UTF-8 length of a C1 control, a line or paragraph separator or a text-direction control
// (mark, embedding, override, isolate) starting at `i`, or 0: such a character would make the
// saved name read as something else ("exe.png" that is "gnp.exe").
std::size_t reorderingCharacterAt(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (i + 1 < text.size() &&
        ((at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) || (at(0) == 0xD8 && at(1) == 0x9C)))
        return 2;
    if (i + 2 >= text.size() || at(0) != 0xE2 || (at(1) != 0x80 && at(1) != 0x81))
        return 0;
    const unsigned code = 0x2000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    const bool reorders = code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
                          (code >= 0x2066 && code <= 0x2069);
    return reorders ? 3 : 0;
}

}  // namespace

std::string FileTransferSaver::plainFileName(std::string_view name) {
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string plain;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (const std::size_t length = reorderingCharacterAt(name, i))
            i += length - 1;
        else if (byte >= 0x20 && byte != 0x7f)
            plain += name[i];
    }
    if (plain.empty() || plain == "." || plain == "..")
        return fallbackName;
    return platform::taggedFileName(plain, "");
}

std::string FileTransferSaver::quarantineValue(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(seconds));
    return std::string("0082;") + hex + ";PelkoVM;";
}

fs::path FileTransferSaver::saveInFolder(const kit::FetchedFile& file, const fs::path& folder) {
    const std::string name = plainFileName(file.filename);
    TemporaryFile temporary(folder);
    temporary.fill(file);
    for (int n = 0; n <= maxSuffix; ++n) {
        const fs::path destination = folder / (n == 0 ? name : numberedName(name, n));
        if (temporary.moveToFreeName(destination))
            return destination;
    }
    throw FileTransferSaveError("There is no free name for " + name + " in " + folder.string() + ".");
}

void FileTransferSaver::saveAt(const kit::FetchedFile& file, const fs::path& destination) {
    TemporaryFile temporary(destination.parent_path());
    temporary.fill(file);
    temporary.replace(destination);
}

}  // namespace pelko::helper
