#pragma once
// Finds which of this user's processes hold given sockets, by their inodes: a walk of /proc with
// raw directory reads that stops as soon as every socket asked for is found.

#include <map>
#include <set>
#include <string>

namespace pelko::guest {

class SocketOwners {
public:
    // The process name (its "comm") of each inode found; sockets of other users' processes, or
    // of processes gone meanwhile, are left out. Newest processes are looked at first: a new
    // listener mostly belongs to a program just started.
    static std::map<unsigned long, std::string> find(std::set<unsigned long> inodes);
};

}  // namespace pelko::guest
