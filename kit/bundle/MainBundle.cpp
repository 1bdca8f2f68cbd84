// Finds the application directory from the process itself, so that the build tree
// (build/bin, build/lib, build/PelkoVM.app) and a helper copy running from a VM bundle both
// resolve without configuration.
#include "kit/bundle/MainBundle.h"

#include <dlfcn.h>

#include <string>

namespace pelko::kit {

namespace fs = std::filesystem;

namespace {

// "<X>.app" for an executable at "<X>.app/Contents/MacOS/<name>".
std::optional<fs::path> enclosingApplication(const fs::path& executable) {
    const fs::path macOS = executable.parent_path();
    const fs::path contents = macOS.parent_path();
    const fs::path application = contents.parent_path();
    if (macOS.filename() == "MacOS" && contents.filename() == "Contents" && application.extension() == ".app")
        return application;
    return std::nullopt;
}

fs::path besideThisLibrary() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&MainBundle::current), &info) == 0 || !info.dli_fname)
        return fs::path(MainBundle::applicationDirectoryName);
    std::error_code error;
    fs::path library = fs::canonical(info.dli_fname, error);
    if (error)
        library = info.dli_fname;
    return library.parent_path().parent_path() / MainBundle::applicationDirectoryName;
}

}  // namespace

MainBundle MainBundle::current() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error)
        if (auto application = enclosingApplication(executable))
            return MainBundle(*application);
    return MainBundle(besideThisLibrary());
}

std::optional<fs::path> MainBundle::urlForResource(std::string_view name, std::string_view extension) const {
    const fs::path resource =
        m_bundleURL / "Contents" / "Resources" / (std::string(name) + "." + std::string(extension));
    std::error_code error;
    if (fs::exists(resource, error))
        return resource;
    return std::nullopt;
}

}  // namespace pelko::kit
