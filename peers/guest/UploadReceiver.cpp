// Files dropped on the guest arrive in "~/Downloads" under names that replace nothing there.
#include "peers/guest/UploadReceiver.h"

#include "kit/protocol/FileReceiveResponse.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/HTTPRequestReader.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::guest {

namespace {

// The relative path of an upload as components; anything that would climb out is refused.
std::vector<std::string> uploadComponents(const std::string& name) {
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

std::string uniqueName(const fs::path& folder, const std::string& name) {
    if (!fs::exists(folder / name))
        return name;
    const fs::path path(name);
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (int n = 2;; ++n) {
        const std::string candidate = stem + " " + std::to_string(n) + extension;
        if (!fs::exists(folder / candidate))
            return candidate;
    }
}

}  // namespace

std::string UploadReceiver::receive(const HTTPRequest& request, HTTPRequestReader& reader) {
    const auto name = request.header("X-Filename");
    if (!name || name->empty())
        throw GuestError("The upload has no X-Filename header.");
    if (!request.contentLength)
        throw GuestError("The upload has no Content-Length.");
    auto components = uploadComponents(*name);
    auto& files = m_guest.fileSystem();
    const std::string downloads = files.home() + "/Downloads";
    const auto folder = files.resolveWritable(downloads);
    std::error_code error;
    fs::create_directories(folder.host, error);

    // Files of one batch keep their folder together; anything else never replaces what is there.
    const auto batchID = request.header("X-Batch-ID");
    {
        std::lock_guard lock(m_batchMutex);
        auto& renames = m_batches[batchID.value_or("")];
        auto chosen = renames.find(components.front());
        if (!batchID || chosen == renames.end()) {
            const std::string unique = uniqueName(folder.host, components.front());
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
    std::string guestPath = downloads;
    for (const auto& component : components)
        guestPath += "/" + component;
    const auto target = files.resolveWritable(guestPath);
    fs::create_directories(target.host.parent_path(), error);
    if (error)
        throw GuestError::internal("The folder for " + guestPath + " cannot be made: " + error.message() +
                                   ".");

    std::mt19937_64 random(std::random_device{}());
    const fs::path partial = target.host.parent_path() /
                             ("." + target.host.filename().string() + ".partial-" + std::to_string(random()));
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out)
        throw GuestError::internal("The file " + guestPath + " cannot be written.");
    try {
        reader.streamBody(request, [&](std::string_view piece) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return static_cast<bool>(out);
        });
        out.close();
        if (!out)
            throw GuestError::internal("The file " + guestPath + " could not be written completely.");
    } catch (...) {
        out.close();
        fs::remove(partial, error);
        throw;
    }
    if (const auto permissions = request.header("X-Permissions")) {
        unsigned mode = 0;
        const auto result =
            std::from_chars(permissions->data(), permissions->data() + permissions->size(), mode, 8);
        if (!permissions->empty() && result.ec == std::errc() &&
            result.ptr == permissions->data() + permissions->size())
            fs::permissions(partial, static_cast<fs::perms>(mode & 0777), error);
    }
    fs::rename(partial, target.host, error);
    if (error) {
        fs::remove(partial, error);
        throw GuestError::internal("The file " + guestPath + " could not be put in place.");
    }
    m_guest.noteReceivedFile(guestPath);
    return jsonReply(kit::FileReceiveResponse{guestPath}.encode());
}

}  // namespace pelko::guest
