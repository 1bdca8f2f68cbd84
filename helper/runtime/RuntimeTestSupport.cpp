/*
 * Gives the runtime tests real files, a process that has ended and a count of file replacements to
 * check against. The counter lets the kernel queue inotify events from its construction on and
 * reads them only when count() is called, adding to a running total. It must therefore exist
 * before the write it is to see.
 */
#include "helper/runtime/RuntimeTestSupport.h"

#include "kit/bundle/VMConfigStore.h"

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pelko::helper::testing {

std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& fileName,
                                 const kit::VMStoredConfig& config) {
    const auto bundle = folder / fileName;
    std::filesystem::create_directories(bundle);
    kit::VMConfigStore(kit::VMFileLayout(bundle)).save(config);
    return bundle;
}

std::int32_t deadProcessID() {
    const pid_t child = ::fork();
    // Leaves the child at once, without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // Once reaped, the process is not even a zombie, so the number names no process until the
    // kernel gives it out again.
    return child;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file when the function returns.
    std::ofstream(path) << text;
}

FileReplacementCounter::FileReplacementCounter(const std::filesystem::path& folder,
                                               const std::string& fileName)
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_fileName(fileName) {
    if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        throw std::runtime_error("Could not watch " + folder.string() + ".");
}

FileReplacementCounter::~FileReplacementCounter() {
    ::close(m_fd);
}

int FileReplacementCounter::count() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto length = ::read(m_fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty queue makes read() fail and ends the loop
        // instead of waiting for the next event.
        if (length <= 0)
            break;
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // A writer that renames its temporary into place before closing it is seen as a
            // rename and then a close under the final name: one replacement, not two.
            if (event->len > 0 && m_fileName == event->name) {
                // A rename followed by a close adds one and clears the flag, so another close
                // after that adds one again. The flag is a member because the rename and its close
                // may be read by two different calls of count().
                const bool closeOfTheRenamed = (event->mask & IN_CLOSE_WRITE) && m_lastWasRename;
                if (!closeOfTheRenamed)
                    ++m_count;
                m_lastWasRename = (event->mask & IN_MOVED_TO) != 0;
            }
            // Events vary in size: len covers the name and its padding, and is zero when there is
            // no name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    return m_count;
}

}  // namespace pelko::helper::testing
