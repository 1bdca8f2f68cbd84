// Files dropped on the guest arrive in "~/Downloads" under names that replace nothing there, not
// even what takes the name while the file is on its way; every folder is reached relative to the
// one above it, never through a link.
#include "peers/guest/UploadReceiver.h"

#include "kit/protocol/FileReceiveResponse.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/Base64.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/HTTPRequestReader.h"
#include "peers/guest/WholeFilePlacement.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/OpenFolderChain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::guest {

namespace {

// The upload's relative path as the host names it: text in X-Filename, or in X-Filename-Bytes the
// base64 of one that is not UTF-8, which a request head cannot hold (as a listing gives such a
// name in {"bytes": base64}).
std::string uploadName(const HTTPRequest& request) {
    if (const auto encoded = request.header("X-Filename-Bytes")) {
        auto name = fromBase64(*encoded);
        if (!name || name->empty())
            throw GuestError("The X-Filename-Bytes header is not the base64 of a file name.");
        return std::move(*name);
    }
    const auto name = request.header("X-Filename");
    if (!name || name->empty())
        throw GuestError("The upload has no X-Filename header.");
    return *name;
}

// The relative path of an upload as components; anything that would climb out is refused.
std::vector<std::string> uploadComponents(const std::string& name) {
    if (name.find('\0') != std::string::npos)
        throw GuestError("A guest path cannot hold a NUL character.");
    std::vector<std::string> components;
    std::stringstream stream(name);
    std::string component;
    while (std::getline(stream, component, '/')) {
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            throw GuestError("The file name " + name + " climbs out of the download folder.");
        components.push_back(component);
    }
    if (components.empty())
        throw GuestError("The file name " + name + " is empty.");
    return components;
}

// The first numbered name that nothing holds in the folder, a link (even one leading nowhere)
// counting as something.
std::string uniqueName(const platform::OpenFolder& folder, const std::string& name) {
    for (int n = 1;; ++n) {
        const std::string candidate = WholeFilePlacement::numberedName(name, n);
        if (!folder.entryStatus(candidate))
            return candidate;
    }
}

// The first folder on the way down `relative` that is missing, which making the way makes, and
// every one below it; nothing when all are there. Something else in the way is no folder to make.
std::optional<std::string> firstMissingFolder(platform::OpenFolderChain& chain, const std::string& relative) {
    for (std::size_t end = 0; end != std::string::npos;) {
        end = relative.find('/', end + 1);
        const std::string prefix = relative.substr(0, end);
        if (!chain.folder(prefix))
            return errno == ENOENT ? std::optional(prefix) : std::nullopt;
    }
    return std::nullopt;
}

// Removes the folders from `relative` up to `firstMade`, deepest first, each only while it holds
// nothing: what the upload made for a file it then refused, never a folder that was there before
// it or that another file has arrived in meanwhile.
void removeMadeFolders(platform::OpenFolderChain& chain, std::string relative, const std::string& firstMade) {
    while (relative.size() >= firstMade.size() && !relative.empty()) {
        const auto [parent, name] = platform::OpenFolderChain::split(relative);
        const std::string folderName(name);
        std::string parentPath(parent);
        const platform::OpenFolder* folder = chain.folder(parentPath);
        if (!folder || ::unlinkat(folder->descriptor(), folderName.c_str(), AT_REMOVEDIR) != 0)
            return;
        relative = std::move(parentPath);
    }
}

// Writes the upload's body into a file of `folder` placed whole under the first free numbered name
// of `fileName`; returns that name. Whatever fails leaves no file. `notes`: how the folder's
// entries opened for a moment are noted.
std::string placeFile(const platform::OpenFolder& folder, const platform::WideningNotes& notes,
                      const std::string& fileName, const std::string& guestFolder, const HTTPRequest& request,
                      HTTPRequestReader& reader) {
    return WholeFilePlacement::place(folder, notes, fileName, guestFolder, [&](int out) {
        // A write the file system refuses (a full disk) ends the upload with its cause: a file cut
        // short is never put in place as if it had arrived.
        int writeError = 0;
        reader.streamBody(request, [&](std::string_view piece) {
            writeError = platform::DescriptorIO::writeAll(out, piece);
            return writeError == 0;
        });
        if (writeError != 0)
            throw GuestError::internal("The file " + guestFolder + "/" + fileName +
                                       " cannot be written: " + std::strerror(writeError) + ".");
        if (const auto permissions = request.header("X-Permissions")) {
            unsigned mode = 0;
            const auto result =
                std::from_chars(permissions->data(), permissions->data() + permissions->size(), mode, 8);
            if (!permissions->empty() && result.ec == std::errc() &&
                result.ptr == permissions->data() + permissions->size())
                ::fchmod(out, mode & 0777);
        }
    });
}

}  // namespace

std::string UploadReceiver::receive(const HTTPRequest& request, HTTPRequestReader& reader) {
    const std::string name = uploadName(request);
    if (!request.contentLength)
        throw GuestError("The upload has no Content-Length.");
    auto components = uploadComponents(name);
    auto& files = m_guest.fileSystem();
    const std::string downloads = files.home() + "/Downloads";
    const auto anchor = files.anchor(files.resolveWritable(downloads));
    // Each folder reached through real folders from the root; one whose mode keeps its owner out
    // (a Downloads of mode 500) is opened to them for the upload and given its mode back after.
    const platform::WideningNotes widening = files.widening(anchor);
    platform::OpenFolderChain chain(anchor.folder, S_IRWXU, {}, widening);
    std::string blocked;
    const auto refuse = [&](const std::string& path, const struct stat&) {
        blocked = path;
        return false;
    };
    const auto madeFolder = [&](const std::string& relative) -> const platform::OpenFolder& {
        if (const platform::OpenFolder* folder = chain.makeFolders(relative, 0777, refuse))
            return *folder;
        if (!blocked.empty())
            throw GuestError::forbidden("The upload " + name + " leads through something that is no folder.");
        throw GuestError::internal("The folder for " + name + " cannot be made: " + std::strerror(errno) +
                                   ".");
    };

    // A file refused (a full disk, a body cut short) leaves none of the folders made for it.
    std::string madeUpTo = anchor.relative;
    auto firstMade = firstMissingFolder(chain, anchor.relative);
    std::string guestFolder = downloads;
    std::string placed;
    try {
        // Files of one batch keep their folder together; anything else never replaces what is there.
        const auto batchID = request.header("X-Batch-ID");
        {
            const platform::OpenFolder& folder = madeFolder(anchor.relative);
            std::lock_guard lock(m_batchMutex);
            auto& renames = m_batches[batchID.value_or("")];
            auto chosen = renames.find(components.front());
            if (!batchID || chosen == renames.end()) {
                const std::string unique = uniqueName(folder, components.front());
                if (batchID)
                    renames[components.front()] = unique;
                components.front() = unique;
            } else {
                components.front() = chosen->second;
            }
            if (!batchID || request.header("X-Batch-Last") == "true")
                m_batches.erase(batchID.value_or(""));
            // Batches whose last file never came (the host went away) are not kept for ever.
            while (m_batches.size() > maxOpenBatches)
                m_batches.erase(m_batches.begin());
        }
        std::string relative = anchor.relative;
        for (std::size_t i = 0; i + 1 < components.size(); ++i) {
            relative += (relative.empty() ? "" : "/") + components[i];
            guestFolder += "/" + components[i];
        }
        madeUpTo = relative;
        if (!firstMade)
            firstMade = firstMissingFolder(chain, relative);
        placed = placeFile(madeFolder(relative), widening.within(relative), components.back(), guestFolder,
                           request, reader);
    } catch (...) {
        if (firstMade)
            removeMadeFolders(chain, madeUpTo, *firstMade);
        throw;
    }
    const std::string guestPath = guestFolder + "/" + placed;
    m_guest.noteReceivedFile(guestPath);
    return jsonReply(kit::FileReceiveResponse{guestPath}.encode());
}

}  // namespace pelko::guest
