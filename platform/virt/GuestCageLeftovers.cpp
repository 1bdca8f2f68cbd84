// A cage is judged by what its cgroups count (pids.current, or "populated" in cgroup.events), which
// every PID namespace reads alike, and ended from its listings: a cgroup lists its processes
// (cgroup.procs) in every version, and a process leaves it only by writing a cgroup's files, which
// the guest's programs may not do on a cgroup v1 host unless they are root (on cgroup v2, where the
// cage is in a subtree handed to their user, they may move within that subtree).
#include "platform/virt/GuestCageLeftovers.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/ProcessCgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

// A cage's id: letters alone, so that nothing takes it for a process's number.
constexpr std::size_t idLength = 16;
constexpr std::string_view scopeSuffix = ".scope";
// How long one round of an end waits for a v1 freezer to have stopped everything in the cage.
constexpr std::chrono::milliseconds freezeSettleTime{200};

using Clock = ProcessTree::Clock;

bool isFolder(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool onCgroupFileSystem(const fs::path& path) {
    struct statfs system{};
    return ::statfs(path.c_str(), &system) == 0 &&
           (system.f_type == CGROUP_SUPER_MAGIC || system.f_type == CGROUP2_SUPER_MAGIC);
}

// Whether any task is in the cgroup or below it; true where the cgroup does not say.
bool holdsTask(const fs::path& cgroup) {
    std::uint64_t count = 0;
    if (std::ifstream current(cgroup / "pids.current"); current >> count)
        return count > 0;
    std::ifstream events(cgroup / "cgroup.events");
    for (std::string key, value; events >> key >> value;)
        if (key == "populated")
            return value != "0";
    return true;
}

bool isScopeName(std::string_view name) {
    return name.starts_with(GuestCageLeftovers::prefix) && name.ends_with(scopeSuffix);
}

// The cgroups below the cage and the cage itself, each below before the one it is in.
std::vector<fs::path> deepestFirst(const fs::path& cage) {
    std::vector<fs::path> found;
    std::vector<fs::path> pending = {cage};
    while (!pending.empty()) {
        const fs::path cgroup = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(cgroup, error), end; !error && it != end; it.increment(error))
            if (isFolder(it->path()))
                pending.push_back(it->path());
        found.push_back(cgroup);
    }
    std::reverse(found.begin(), found.end());
    return found;
}

std::set<pid_t> members(const fs::path& cgroup) {
    std::set<pid_t> found;
    std::ifstream listed(cgroup / "cgroup.procs");
    const pid_t self = ::getpid();
    for (pid_t pid; listed >> pid;)
        if (pid != self)
            found.insert(pid);
    return found;
}

// Kills what the cgroup lists through pidfds, and only what it still lists once they are held: a
// number read before may have gone to a process outside meanwhile. Whether any was listed.
bool killMembers(const fs::path& cgroup) {
    const std::set<pid_t> listed = members(cgroup);
    std::vector<std::pair<pid_t, UniqueFd>> held;
    for (const pid_t pid : listed)
        if (UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0))); pidfd)
            held.emplace_back(pid, std::move(pidfd));
    const std::set<pid_t> still = members(cgroup);
    for (const auto& [pid, pidfd] : held)
        if (still.contains(pid))
            ProcessTree::signal(pidfd, SIGKILL);
    return !listed.empty();
}

// Freezes the cage where the host has a freezer; a v1 freezer is waited for (a little) until all
// in the cage stands still.
void freeze(const std::vector<fs::path>& cage, Clock::time_point deadline) {
    for (const fs::path& folder : cage) {
        writeCgroupFile(folder / "cgroup.freeze", "1");
        if (!writeCgroupFile(folder / "freezer.state", "FROZEN"))
            continue;
        const auto settled = std::min(deadline, Clock::now() + freezeSettleTime);
        for (std::string state; Clock::now() < settled; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
            if (std::ifstream(folder / "freezer.state") >> state; state == "FROZEN")
                break;
    }
}

// Holds the end of the cage whose first folder is `folder` for this process until the returned
// descriptor closes, waiting (no later than `deadline`) for another that holds it. Two enders of one
// cage at once (two starts, or a start beside its warden's own end) would each thaw what the other
// froze to kill, and between them could keep its killed processes frozen to both deadlines; the one
// that waits finds the cage gone, or what is left of it, once the other is done.
UniqueFd holdEndOf(const fs::path& folder, Clock::time_point deadline) {
    UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (held && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return held;
}

// One round of the end of a left-over cage: whether any process was still listed in it.
bool killRound(const std::vector<fs::path>& cage, bool endedAtOnce, Clock::time_point deadline) {
    // Where the kernel ends the cage at once (cgroup.kill), nothing needs to stand still.
    if (!endedAtOnce)
        freeze(cage, deadline);
    bool listed = false;
    for (const fs::path& folder : cage)
        for (const fs::path& cgroup : deepestFirst(folder))
            listed = killMembers(cgroup) || listed;
    // A cgroup v1 freezer holds back even SIGKILL: the killed go once every cgroup of the cage is
    // thawed, this end's freeze and those the guest's programs made in the cage alike.
    for (const fs::path& folder : cage)
        GuestCageLeftovers::thaw(folder);
    return listed;
}

// Whether nothing but the warden's leaf is left in the cage's folder: no other folder below it and
// no process listed in it (listed, not counted: a process ended but not yet reaped is counted, yet
// keeps no cgroup).
bool onlyWardenLeafLeft(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (isFolder(it->path()) && it->path().filename() != GuestCageLeftovers::wardenLeaf)
            return false;
    return !error && members(folder).empty();
}

// Removes the cage's folders, the deepest first; an occupied cgroup refuses to go, and rmdir never
// ends anything. With `whileEmpty` (the cage's folder in the pids hierarchy, of an `empty` cage),
// each is removed only while that holds no task: a warden entering it makes the cage its own. The
// folder in the pids hierarchy (the first) goes once the others have gone, and of it the warden's
// leaf once nothing else is left in it: a cage is judged by that folder and that leaf, so an end
// cut short, or held up by a process in another hierarchy or by one that entered meanwhile, leaves
// a cage still judged left over, for the next start to end what is left.
void removeFolders(const std::vector<fs::path>& cage, const fs::path* whileEmpty) {
    for (auto folder = cage.rbegin(); folder != cage.rend(); ++folder) {
        const bool judgedBy = folder + 1 == cage.rend();
        if (judgedBy && std::any_of(cage.begin() + 1, cage.end(), isFolder))
            return;
        const fs::path wardenLeaf = *folder / GuestCageLeftovers::wardenLeaf;
        for (const fs::path& cgroup : deepestFirst(*folder)) {
            if (whileEmpty && isFolder(*whileEmpty) && holdsTask(*whileEmpty))
                return;
            if (judgedBy && cgroup == wardenLeaf)
                continue;
            if (judgedBy && cgroup == *folder) {
                if (!onlyWardenLeafLeft(*folder))
                    return;
                ::rmdir(wardenLeaf.c_str());
            }
            ::rmdir(cgroup.c_str());
        }
    }
}

// The calling process's cgroup in each hierarchy that can bound a cage, the pids one first.
std::vector<fs::path> ownCgroups() {
    std::vector<fs::path> own;
    for (const char* controller : {"pids", "cpu", "memory", "freezer"})
        if (const auto folder = cgroupOf(::getpid(), controller);
            folder && std::find(own.begin(), own.end(), *folder) == own.end())
            own.push_back(*folder);
    return own;
}

bool isWithin(const fs::path& cgroup, const fs::path& folder) {
    const fs::path relative = cgroup.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

bool callerIsIn(const std::vector<fs::path>& cage) {
    const std::vector<fs::path> own = ownCgroups();
    return std::ranges::any_of(cage, [&](const fs::path& folder) {
        return std::ranges::any_of(own, [&](const fs::path& cgroup) { return isWithin(cgroup, folder); });
    });
}

// Why an end did not end the cage by its deadline.
std::string whatHoldsOn(const std::vector<fs::path>& cage, GuestCageLeftovers::Verdict verdict) {
    if (verdict == GuestCageLeftovers::Verdict::kept)
        return "its warden is still in it";
    std::set<pid_t> left;
    std::optional<fs::path> folderLeft;
    for (const fs::path& folder : cage)
        for (const fs::path& cgroup : deepestFirst(folder)) {
            left.merge(members(cgroup));
            if (!folderLeft && isFolder(cgroup))
                folderLeft = cgroup;
        }
    if (!left.empty())
        return std::to_string(left.size()) +
               (left.size() == 1 ? " process in it does" : " processes in it do") +
               " not end (held up in the kernel, or frozen from outside the cage)";
    if (folderLeft)
        return "its folder '" + folderLeft->string() + "' cannot be removed";
    return "it was not over in time";
}

enum class Ending {
    ended,
    // Its warden is in it (a VM's that runs or is starting), or this process may not end it (a
    // cage of another user's): not for another's start to end.
    leftAlone,
    unended,
};

// Ends the cage once it is left over (GuestCageLeftovers::end). A cage found taken before its end
// began is waited for (its own warden, on its way out, still in its leaf) or, where a start judges
// what it finds beside it, left alone, as one this process may not end is.
enum class WhenTaken { waitForItsWarden, leaveIt };
Ending endCage(const std::vector<fs::path>& cage, Clock::time_point deadline, WhenTaken whenTaken,
               std::string* whyNot);

// Every cage's folder in the hierarchy whose root cgroup is `root`, by the cage's name; nothing when
// a cgroup could not be listed whole, as a cage left out would read as ended.
std::optional<std::map<std::string, fs::path>> cagesBelow(const fs::path& root) {
    std::map<std::string, fs::path> cages;
    std::vector<fs::path> pending = {root};
    while (!pending.empty()) {
        const fs::path cgroup = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator it(cgroup, error);
        // Removed since its own cgroup was listed: it holds no cage.
        if (error == std::errc::no_such_file_or_directory)
            continue;
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            // The type readdir gives: no status of each of a cgroup's many files.
            std::error_code typeError;
            if (it->symlink_status(typeError).type() != fs::file_type::directory)
                continue;
            if (const std::string name = it->path().filename().string(); GuestCageLeftovers::isCageName(name))
                cages.emplace(name, it->path());
            pending.push_back(it->path());
        }
        if (error)
            return std::nullopt;
    }
    return cages;
}

// Every cage on the host with a folder in the pids hierarchy, by its name: its folder in the
// hierarchy of each of `parents` (the pids one first) wherever it is there. A warden started from
// other cgroups (another session's) makes its cage there, and shows it beside this process only in
// the hierarchies it shares with it, as every session on a cgroup v1 host shares the freezer cgroup
// its service manager leaves them in. Nothing when a hierarchy is not seen whole, or not listed whole.
std::optional<std::map<std::string, std::vector<fs::path>>> cagesOnTheHost(
    const std::vector<fs::path>& parents) {
    std::vector<fs::path> roots;
    for (const char* controller : {"pids", "cpu", "memory", "freezer"})
        if (const auto root = cgroupHierarchyRoot(::getpid(), controller))
            roots.push_back(*root);
    std::vector<std::map<std::string, fs::path>> found;
    for (const fs::path& parent : parents) {
        const auto root = std::ranges::find_if(
            roots, [&](const fs::path& each) { return parent == each || isWithin(parent, each); });
        auto below = root == roots.end() ? std::nullopt : cagesBelow(*root);
        if (!below)
            return std::nullopt;
        found.push_back(std::move(*below));
    }
    std::map<std::string, std::vector<fs::path>> cages;
    for (const auto& [name, tasks] : found.front()) {
        std::vector<fs::path>& folders = cages[name];
        folders.push_back(tasks);
        for (std::size_t hierarchy = 1; hierarchy < parents.size(); ++hierarchy) {
            const auto folder = found[hierarchy].find(name);
            folders.push_back(folder != found[hierarchy].end() ? folder->second : parents[hierarchy] / name);
        }
    }
    return cages;
}

// Ends the cages below `parents` (a cgroup in each hierarchy, the pids one first) that are left over,
// and removes the empty leaves that wardens moved into beside them; a sentence in `unended` for each
// cage that could not be ended. Cages are looked for in every hierarchy, and each is judged by its
// folder in the pids hierarchy, wherever that is, or left alone where that hierarchy is not seen
// whole; one whose folder there has gone (made first and removed last, so that the cage has ended:
// an end cut short, by an older build that removed it first) has only its empty folders removed, as
// nothing there tells a cage from a cgroup only named like one.
void endCagesIn(const std::vector<fs::path>& parents, Clock::time_point deadline,
                std::vector<std::string>& unended) {
    std::set<std::string> names;
    for (const fs::path& parent : parents) {
        std::error_code error;
        for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error))
            names.insert(it->path().filename().string());
    }
    // Walked once, when a cage is first seen without its folder in the pids hierarchy beside this
    // process's: after the names were listed, so that it holds the folders of all those cages.
    bool walked = false;
    std::optional<std::map<std::string, std::vector<fs::path>>> anywhere;
    for (const std::string& name : names) {
        if (name.starts_with(GuestCageLeftovers::besidePrefix))
            for (const fs::path& parent : parents)
                ::rmdir((parent / name).c_str());
        if (!GuestCageLeftovers::isCageName(name))
            continue;
        std::vector<fs::path> folders;
        for (const fs::path& parent : parents)
            folders.push_back(parent / name);
        if (!isFolder(folders.front())) {
            if (!std::exchange(walked, true))
                anywhere = cagesOnTheHost(parents);
            if (!anywhere)
                continue;
            const auto found = anywhere->find(name);
            if (found == anywhere->end()) {
                removeFolders(folders, nullptr);
                continue;
            }
            folders = found->second;
        }
        if (std::string why; endCage(folders, deadline, WhenTaken::leaveIt, &why) == Ending::unended)
            unended.push_back("the cage '" + folders.front().string() +
                              "', left by a VM that has ended, could not be ended: " + why);
    }
}

}  // namespace

std::string GuestCageLeftovers::newCageName() {
    unsigned char random[idLength / 2] = {};
    for (std::size_t got = 0; got < sizeof(random);) {
        const ssize_t read = ::getrandom(random + got, sizeof(random) - got, 0);
        if (read > 0)
            got += std::size_t(read);
        else if (errno != EINTR)
            break;
    }
    std::string name(prefix);
    for (const unsigned char byte : random) {
        name += char('a' + (byte >> 4));
        name += char('a' + (byte & 0xf));
    }
    return name;
}

bool GuestCageLeftovers::isCageName(std::string_view name) {
    if (!name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    return name.size() == idLength && std::ranges::all_of(name, [](char c) { return c >= 'a' && c <= 'p'; });
}

GuestCageLeftovers::Verdict GuestCageLeftovers::judge(const fs::path& cage) {
    // The warden is in its leaf before the other leaves are made, and nothing else is in the cage
    // before it; it leaves the leaf only for the cage's end, which removes that leaf last. So an
    // empty warden's leaf of a cage seen whole, or of one that holds a task elsewhere, has lost its
    // warden for good; one not whole and holding nothing may be a cage being made.
    const bool hasWardenLeaf = isFolder(cage / wardenLeaf);
    if (hasWardenLeaf && holdsTask(cage / wardenLeaf))
        return Verdict::kept;
    const bool whole = hasWardenLeaf && isFolder(cage / guestLeaf) && isFolder(cage / programsLeaf);
    const bool occupied = holdsTask(cage);
    if (whole || (hasWardenLeaf && occupied))
        return Verdict::leftOver;
    return occupied ? Verdict::kept : Verdict::empty;
}

bool GuestCageLeftovers::leave(const std::vector<fs::path>& cage, pid_t process) {
    const std::string who = std::to_string(process);
    bool left = true;
    for (const fs::path& folder : cage) {
        const fs::path parent = folder.parent_path();
        bool moved = writeCgroupFile(parent / "cgroup.procs", who);
        // A v2 parent that hands the controllers down takes no process: the leaf beside the cage does.
        if (!moved && errno == EBUSY) {
            const std::string id = folder.filename().string().substr(prefix.size());
            const fs::path beside = parent / (std::string(besidePrefix) + id);
            moved = (::mkdir(beside.c_str(), 0755) == 0 || errno == EEXIST) &&
                    writeCgroupFile(beside / "cgroup.procs", who);
        }
        left = moved && left;
    }
    return left;
}

namespace {

Ending endCage(const std::vector<fs::path>& cage, Clock::time_point deadline, WhenTaken whenTaken,
               std::string* whyNot) {
    using Verdict = GuestCageLeftovers::Verdict;
    std::vector<fs::path> folders;
    for (const fs::path& folder : cage)
        if (GuestCageLeftovers::isCageName(folder.filename().string()) && isFolder(folder) &&
            onCgroupFileSystem(folder))
            folders.push_back(folder);
    if (folders.empty())
        return Ending::ended;
    const fs::path& tasks = cage.front();
    // A start beside a cage of another user's, which it could only wait on until its deadline.
    if (whenTaken == WhenTaken::leaveIt &&
        ::faccessat(AT_FDCWD, (tasks / "cgroup.procs").c_str(), W_OK, AT_EACCESS) != 0)
        return Ending::leftAlone;
    // What ends the cage must not be in it (cgroup.kill, the freezer and the listing reach it).
    if (callerIsIn(folders) && !GuestCageLeftovers::leave(folders)) {
        if (whyNot)
            *whyNot = "the process that ends it cannot leave it";
        return Ending::unended;
    }
    const UniqueFd held = holdEndOf(folders.front(), deadline);
    // What a program of the guest froze above its leaf would hold the wait below on the warden, on
    // the guest and its keeper, to its deadline. A start thaws only a cage it has judged left over:
    // one it leaves is a VM's that runs, or is being made, whose programs' leaf it must not touch.
    if (whenTaken == WhenTaken::waitForItsWarden)
        GuestCageLeftovers::thawAllButPrograms(folders);
    // The cage is judged by its folder in the hierarchy of the pids controller; without that one,
    // what is left of it is only removed.
    const bool judged = folders.front() == tasks;
    bool leftOver = false;
    bool endedAtOnce = false;
    Verdict verdict = Verdict::leftOver;
    for (;;) {
        if (!leftOver) {
            verdict = judged && isFolder(tasks) ? GuestCageLeftovers::judge(tasks) : Verdict::empty;
            if (verdict == Verdict::kept && whenTaken == WhenTaken::leaveIt)
                return Ending::leftAlone;
            if (verdict == Verdict::leftOver) {
                leftOver = true;
                if (whenTaken == WhenTaken::leaveIt)
                    GuestCageLeftovers::thawAllButPrograms(folders);
                // From here on no fork in the cage or below it succeeds (the bound is the
                // subtree's), so each listing holds all that is left.
                for (const fs::path& folder : folders) {
                    writeCgroupFile(folder / "pids.max", "0");
                    endedAtOnce = writeCgroupFile(folder / "cgroup.kill", "1") || endedAtOnce;
                }
            }
        }
        // A killed process holds its cgroup until it has gone.
        if (verdict != Verdict::kept && !(leftOver && killRound(folders, endedAtOnce, deadline)))
            removeFolders(folders, judged && !leftOver ? &tasks : nullptr);
        if (std::ranges::none_of(folders, isFolder))
            return Ending::ended;
        if (Clock::now() >= deadline) {
            if (whyNot)
                *whyNot = whatHoldsOn(folders, verdict);
            return Ending::unended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

bool GuestCageLeftovers::end(const std::vector<fs::path>& cage, Clock::time_point deadline,
                             std::string* whyNot) {
    return endCage(cage, deadline, WhenTaken::waitForItsWarden, whyNot) == Ending::ended;
}

std::vector<std::string> GuestCageLeftovers::endLeft(Clock::time_point deadline) {
    std::vector<std::string> unended;
    const std::vector<fs::path> own = ownCgroups();
    if (own.empty() || !pidsCgroupOf(::getpid()))
        return unended;
    endCagesIn(own, deadline, unended);
    if (!isScopeName(own.front().filename().string()))
        return unended;
    std::error_code error;
    for (fs::directory_iterator it(own.front().parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const fs::path scope = it->path().filename();
        if (it->path() == own.front() || !isScopeName(scope.string()))
            continue;
        std::vector<fs::path> beside;
        for (const fs::path& folder : own)
            beside.push_back(folder.parent_path() / scope);
        endCagesIn(beside, deadline, unended);
    }
    return unended;
}

void GuestCageLeftovers::thaw(const fs::path& cgroup) {
    for (const fs::path& each : deepestFirst(cgroup)) {
        writeCgroupFile(each / "cgroup.freeze", "0");
        writeCgroupFile(each / "freezer.state", "THAWED");
    }
}

void GuestCageLeftovers::thawAllButPrograms(const std::vector<fs::path>& cage) {
    for (const fs::path& folder : cage) {
        if (!isCageName(folder.filename().string()) || !isFolder(folder) || !onCgroupFileSystem(folder))
            continue;
        // A cgroup frozen of itself stays frozen when the one it is in thaws, in either version.
        const fs::path programs = folder / programsLeaf;
        writeCgroupFile(programs / "cgroup.freeze", "1");
        writeCgroupFile(programs / "freezer.state", "FROZEN");
        for (const fs::path& cgroup : deepestFirst(folder))
            if (!isWithin(cgroup, programs) && cgroup != programs) {
                writeCgroupFile(cgroup / "cgroup.freeze", "0");
                writeCgroupFile(cgroup / "freezer.state", "THAWED");
            }
    }
}

}  // namespace pelko::platform
