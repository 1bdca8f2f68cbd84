// Lexical path handling with std::filesystem; the user database answers "~name".
#include "kit/bundle/PathStandardization.h"

#include <QDir>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// Empty when the lookup fails, the user is unknown or the entry has no home; expandingTilde takes
// that as a sign to leave its input alone.
std::string homeOfUser(const std::string& name) {
    // The strings of the entry point into this buffer, so it has to outlive the copy made by the
    // return.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
        !result->pw_dir)
        return {};
    return result->pw_dir;
}

}  // namespace

std::string standardizedPath(std::string_view path) {
    fs::path p{std::string(path)};
    // An empty path is relative too and ends up as the current directory. If that directory cannot
    // be read, the path stays relative and is only normalized.
    if (p.is_relative()) {
        std::error_code error;
        const fs::path current = fs::current_path(error);
        if (!error)
            p = current / p;
    }
    std::string text = p.lexically_normal().generic_string();
    // Normalizing "/a/b/." leaves "/a/b/", so the separator is cut here; the size check keeps "/"
    // from becoming empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string expandingTilde(std::string_view path) {
    if (path.empty() || path.front() != '~')
        return std::string(path);
    const auto slash = path.find('/');
    // For "~ann/x" the slash is at 4 and three characters from 1 give "ann"; for "~/x" the count
    // is 0 and the name is empty, meaning the current user.
    const std::string user(
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    std::string home = user.empty() ? QDir::homePath().toStdString() : homeOfUser(user);
    if (!user.empty() && home.empty())
        return std::string(path);
    if (slash != std::string_view::npos)
        home += path.substr(slash);
    return home;
}

std::string standardizedAbsolutePath(std::string_view path) {
    std::string expanded = expandingTilde(path);
    if (expanded.empty())
        expanded = std::string(path);
    return standardizedPath(expanded);
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A leading dot counts as a separator, unlike in std::filesystem: ".PelkoVM" has the extension
// "PelkoVM" and an empty name.
std::string pathExtension(std::string_view path) {
    const std::string last = lastPathComponent(path);
    const auto dot = last.rfind('.');
    return dot == std::string::npos || last == "/" ? std::string() : last.substr(dot + 1);
}

std::string lastPathComponentDeletingExtension(std::string_view path) {
    const std::string last = lastPathComponent(path);
    const auto dot = last.rfind('.');
    return dot == std::string::npos ? last : last.substr(0, dot);
}

}  // namespace pelko::kit
