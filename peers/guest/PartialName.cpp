// Naming the agent's partial entries and finding the ones left behind.
#include "peers/guest/PartialName.h"

#include "platform/files/FileNameFit.h"
#include "platform/files/FolderTreeWalk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

namespace pelko::guest {

namespace {

constexpr std::string_view movePrefix = ".pelkovm-move-";
constexpr std::string_view uploadMark = ".partial-";

// The names this process writes under right now.
std::mutex writingMutex;
std::set<std::string>& writing() {
    static std::set<std::string> names;
    return names;
}

std::string writerTag() {
    static std::mt19937_64 random(std::random_device{}());
    static std::mutex randomMutex;
    std::lock_guard lock(randomMutex);
    return std::to_string(::getpid()) + "-" + std::to_string(random());
}

// Digits only, without a leading zero, of at most `longest` digits.
std::optional<unsigned long long> number(std::string_view text, std::size_t longest) {
    if (text.empty() || text.size() > longest || text.front() == '0')
        return std::nullopt;
    unsigned long long value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The writer's process of a name ending in "<pid>-<n>", exactly as writerTag makes it.
std::optional<pid_t> writerOf(std::string_view tag) {
    const auto dash = tag.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto pid = number(tag.substr(0, dash), 10);
    const auto serial = tag.substr(dash + 1);
    if (!pid || *pid > 0x7fffffff || !(serial == "0" || number(serial, 20)))
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

struct Parsed {
    pid_t writer;
    bool isUpload;
};

std::optional<Parsed> parse(const std::string& name) {
    if (name.starts_with(movePrefix)) {
        if (const auto pid = writerOf(std::string_view(name).substr(movePrefix.size())))
            return Parsed{*pid, false};
        return std::nullopt;
    }
    const auto mark = name.rfind(uploadMark);
    // "." and a file name of at least one byte before the mark.
    if (!name.starts_with('.') || mark == std::string::npos || mark < 2)
        return std::nullopt;
    if (const auto pid = writerOf(std::string_view(name).substr(mark + uploadMark.size())))
        return Parsed{*pid, true};
    return std::nullopt;
}

bool writes(pid_t writer, const std::string& name) {
    if (writer == ::getpid()) {
        std::lock_guard lock(writingMutex);
        return writing().contains(name);
    }
    // A process of another user answers EPERM: it runs.
    return ::kill(writer, 0) == 0 || errno != ESRCH;
}

}  // namespace

PartialName::PartialName(std::string name) : m_name(std::move(name)) {
    std::lock_guard lock(writingMutex);
    writing().insert(m_name);
}

PartialName::~PartialName() {
    std::lock_guard lock(writingMutex);
    writing().erase(m_name);
}

PartialName PartialName::forMove() {
    return PartialName(std::string(movePrefix) + writerTag());
}

PartialName PartialName::forUpload(const std::string& fileName) {
    // Only as much of the name as leaves room for the mark and the tag: a file whose own name takes
    // all a name may hold is still written. The tag alone tells two writers of one name apart.
    const std::string tail = std::string(uploadMark) + writerTag();
    const std::size_t room = platform::maxFileNameBytes - 1 - tail.size();
    return PartialName("." + std::string(platform::fileNameStart(fileName, room)) + tail);
}

std::vector<std::string> PartialName::removeLeftovers(const platform::OpenFolder& folder,
                                                      const platform::WideningNotes& notes) {
    std::vector<std::string> removed;
    for (const auto& name : folder.names()) {
        const auto parsed = parse(name);
        if (!parsed)
            continue;
        const auto status = folder.entryStatus(name);
        if (!status || status->st_uid != ::geteuid() || (parsed->isUpload && !S_ISREG(status->st_mode)))
            continue;
        if (writes(parsed->writer, name))
            continue;
        if (!platform::FolderTreeWalk::removeEntry(folder.descriptor(), name, notes))
            removed.push_back(name);
    }
    return removed;
}

}  // namespace pelko::guest
