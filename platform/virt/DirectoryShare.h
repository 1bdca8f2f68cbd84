#pragma once
// Host folders shown to the guest. A shared directory is one host folder with its
// read-only flag; a single share shows one, a multiple share shows several side by
// side, each under its name, which becomes a folder name in the guest.

#include <filesystem>
#include <map>
#include <string>

namespace pelko::platform {

class SharedDirectory {
public:
    SharedDirectory(std::filesystem::path url, bool readOnly) : m_url(std::move(url)), m_readOnly(readOnly) {}

    const std::filesystem::path& url() const { return m_url; }
    bool isReadOnly() const { return m_readOnly; }

    bool operator==(const SharedDirectory&) const = default;

private:
    std::filesystem::path m_url;
    bool m_readOnly;
};

class DirectoryShare {
public:
    virtual ~DirectoryShare() = default;
};

class SingleDirectoryShare : public DirectoryShare {
public:
    explicit SingleDirectoryShare(SharedDirectory directory) : m_directory(std::move(directory)) {}
    const SharedDirectory& directory() const { return m_directory; }

private:
    SharedDirectory m_directory;
};

class MultipleDirectoryShare : public DirectoryShare {
public:
    using Directories = std::map<std::string, SharedDirectory>;

    // Throws VirtError when a name is not one plain path component: the guest
    // would otherwise place the folder outside the share, or nowhere.
    explicit MultipleDirectoryShare(Directories directories);
    static bool isValidName(const std::string& name);

    const Directories& directories() const { return m_directories; }

private:
    Directories m_directories;
};

}  // namespace pelko::platform
