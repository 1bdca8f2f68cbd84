/*
 * Reads, writes, lists and strips extended attributes through the system's xattr calls, with
 * unexpected failures thrown as filesystem_error. Setting and reading by name add the "user."
 * prefix and follow links, while listing and removal use full stored names and act on a link
 * itself. Recursive removal is built on the listing, one item at a time.
 */
#include "platform/files/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

std::string storedName(const std::string& name) {
    return "user." + name;
}

// Takes the reason from errno, so it has to be called before anything else can overwrite that.
[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

void setExtendedAttribute(const fs::path& path, const std::string& name, const std::string& value) {
    if (::setxattr(path.c_str(), storedName(name).c_str(), value.data(), value.size(), 0) != 0)
        fail("cannot set the extended attribute", path);
}

std::optional<std::string> extendedAttribute(const fs::path& path, const std::string& name) {
    const auto key = storedName(name);
    for (;;) {
        // A size of 0 asks only for the value's length, which then sizes the buffer for the real
        // read.
        const ssize_t size = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA)
                return std::nullopt;
            fail("cannot read the extended attribute", path);
        }
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t got = ::getxattr(path.c_str(), key.c_str(), value.data(), value.size());
        if (got >= 0) {
            // The value may have shrunk between the two calls; the leftover NULs are cut off.
            value.resize(static_cast<size_t>(got));
            return value;
        }
        if (errno != ERANGE)  // grew in between: ask again
            fail("cannot read the extended attribute", path);
    }
}

std::vector<std::string> extendedAttributeNames(const fs::path& path) {
    for (;;) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0)
            fail("cannot list the extended attributes", path);
        std::string list(static_cast<size_t>(size), '\0');
        const ssize_t got = ::llistxattr(path.c_str(), list.data(), list.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue;
            fail("cannot list the extended attributes", path);
        }
        std::vector<std::string> names;
        // The list holds names each ended by a NUL: "user.a" and "user.bc" take 15 bytes, so the
        // starts are 0 and 7, and 15 ends the loop.
        for (size_t start = 0; start < static_cast<size_t>(got);) {
            const size_t end = list.find('\0', start);
            names.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return names;
    }
}

void removeExtendedAttributesRecursively(const fs::path& path) {
    // The names already carry their prefix and are passed on unchanged. One that vanished since
    // the listing (ENODATA) counts as removed.
    for (const auto& name : extendedAttributeNames(path)) {
        // Attributes of other namespaces (security.*, system.*) aren't ours to remove.
        if (::lremovexattr(path.c_str(), name.c_str()) != 0 && errno != EPERM && errno != ENODATA)
            fail("cannot remove an extended attribute", path);
    }
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::directory_iterator(path))
            removeExtendedAttributesRecursively(entry.path());
}

}  // namespace pelko::platform
