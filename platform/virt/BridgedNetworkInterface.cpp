// Listing the host's interfaces through getifaddrs: every interface has exactly
// one link-layer (AF_PACKET) entry, which carries its flags.
#include "platform/virt/BridgedNetworkInterface.h"

#include <QFile>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace pelko::platform {

namespace {
// Builds the list of host interfaces in one pass over the kernel's address list. Each link-layer
// entry that is not loopback is paired with its kernel index; the pairs are sorted by that index,
// which is then dropped. The display name is read from the interface's ifalias file in sysfs,
// where an unreadable or blank file gives nullopt and networkInterfaces falls back to the name.
std::optional<std::string> interfaceAlias(const std::string& name) {
    QFile file(QString::fromStdString("/sys/class/net/" + name + "/ifalias"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray alias = file.readAll().trimmed();
    if (alias.isEmpty())
        return std::nullopt;
    return alias.toStdString();
}
}  // namespace

std::vector<BridgedNetworkInterface> BridgedNetworkInterface::networkInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    // Frees the whole list on every way out, so the entry names are copied into strings.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

    std::vector<std::pair<unsigned, BridgedNetworkInterface>> found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // ifa_addr can be null for an entry without an address, so it is tested before the family
        // is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const std::string name = entry->ifa_name;
        found.emplace_back(::if_nametoindex(entry->ifa_name),
                           BridgedNetworkInterface(name, interfaceAlias(name).value_or(name)));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<BridgedNetworkInterface> interfaces;
    for (auto& [index, interface] : found)
        interfaces.push_back(std::move(interface));
    return interfaces;
}

}  // namespace pelko::platform
