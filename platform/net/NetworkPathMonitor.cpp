// The link state of one interface from rtnetlink. A reading thread waits on the socket and on a
// wake-up descriptor (for cancel), turns each link message about the interface into a path and
// hands it to the queue; operational state decides where the kernel reports one, flags otherwise.
#include "platform/net/NetworkPathMonitor.h"

#include "platform/files/UniqueFd.h"
#include "platform/text/TerminalText.h"

#include <QLoggingCategory>

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcPathMonitor, "pelkovm.pathmonitor")

namespace pelko::platform {

namespace {

// The kernel copies a request's sequence number into its answer, which is how handleDatagram knows
// an error belongs to the query.
constexpr std::uint32_t kQuerySequence = 1;

// The interface's name from a link message's attributes, if it names one.
std::optional<std::string> interfaceNameOf(const nlmsghdr* message) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    // What is left for attributes after the two fixed headers. RTA_NEXT counts it down, and RTA_OK
    // ends the walk at an attribute that claims more than remains. The caller must have checked
    // that the message holds a whole ifinfomsg.
    int length = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type != IFLA_IFNAME)
            continue;
        const auto* text = static_cast<const char*>(RTA_DATA(attribute));
        // The payload size bounds the search for the terminator, so a name that lacks one is not
        // read past its attribute.
        return std::string(text, ::strnlen(text, RTA_PAYLOAD(attribute)));
    }
    return std::nullopt;
}

// Gives none both when the attribute is absent and when it carries no byte; statusOf then treats
// the state as unknown.
std::optional<std::uint8_t> operationalStateOf(const nlmsghdr* message) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    int length = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length))
        if (attribute->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const std::uint8_t*>(RTA_DATA(attribute));
    return std::nullopt;
}

NetworkPath::Status statusOf(const nlmsghdr* message) {
    // A removed link is unsatisfied whatever flags and state its last message still carries.
    if (message->nlmsg_type == RTM_DELLINK)
        return NetworkPath::Status::unsatisfied;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    const bool running = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
    // Many virtual interfaces never report an operational state ("unknown"): their flags tell.
    switch (operationalStateOf(message).value_or(IF_OPER_UNKNOWN)) {
        // The reported state alone is not enough: up with IFF_UP set but IFF_RUNNING clear is
        // still unsatisfied.
        case IF_OPER_UP:
            return running ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
        case IF_OPER_DORMANT:
            return NetworkPath::Status::requiresConnection;
        case IF_OPER_UNKNOWN:
            return running ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
        default:
            return NetworkPath::Status::unsatisfied;
    }
}

}  // namespace

// What the monitor, its reading thread and the queued updates share. The thread uses a plain
// reference, which holds because cancel joins it before the monitor lets go of this object; queued
// tasks hold only a weak reference, so they never keep it alive while they wait.
struct NetworkPathMonitor::Shared {
    std::string interfaceName;
    UniqueFd socket;
    // False for a descriptor given by the caller: start then opens no socket and sends no query,
    // and read does not check the sender, since messages from a socket pair carry no netlink
    // address.
    bool fromKernel = true;
    // An eventfd that cancel writes to. The reader polls without a timeout, so on a quiet link
    // nothing else would end its wait.
    UniqueFd wakeUp;
    std::shared_ptr<DispatchQueue> queue;
    std::thread reader;
    // Set by cancel and never cleared, so a cancelled monitor cannot be started again.
    std::atomic<bool> cancelled{false};
    // Guards the handler, which the owner sets and the queue's tasks read.
    std::mutex mutex;
    UpdateHandler handler;
    bool started = false;
    // For the tasks handed to the queue, which may outlive the monitor.
    std::weak_ptr<Shared> self;

    void deliver(NetworkPath::Status status) {
        if (cancelled)
            return;
        // Cancellation is checked again when the task runs, because cancel may come while the task
        // waits in the queue.
        queue->async([weak = self, status] {
            const auto shared = weak.lock();
            if (!shared || shared->cancelled)
                return;
            UpdateHandler handler;
            {
                // The handler is copied under the lock and called after it is released, so a
                // handler that sets a new handler does not deadlock.
                const std::lock_guard lock(shared->mutex);
                handler = shared->handler;
            }
            if (handler)
                handler(NetworkPath{status});
        });
    }

    // Asks the kernel for the interface's link; the answer arrives as a link message, or as an
    // error when no interface has that name.
    bool query() const {
        // Sized for the name as given: a name longer than any interface's still reaches the
        // kernel, which answers it as no interface.
        std::vector<char> request(NLMSG_SPACE(sizeof(ifinfomsg)) + RTA_SPACE(interfaceName.size() + 1));
        auto* header = reinterpret_cast<nlmsghdr*>(request.data());
        // Covers only the fixed part at first, because the attribute's place is computed from it;
        // the attribute is added at the end. For "lo" this is 32 bytes, the attribute is 4 + 3 =
        // 7, aligned to 8, and the final length is 40.
        header->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        header->nlmsg_type = RTM_GETLINK;
        header->nlmsg_flags = NLM_F_REQUEST;
        header->nlmsg_seq = kQuerySequence;
        static_cast<ifinfomsg*>(NLMSG_DATA(header))->ifi_family = AF_UNSPEC;
        auto* attribute = reinterpret_cast<rtattr*>(request.data() + NLMSG_ALIGN(header->nlmsg_len));
        attribute->rta_type = IFLA_IFNAME;
        attribute->rta_len = RTA_LENGTH(interfaceName.size() + 1);
        std::memcpy(RTA_DATA(attribute), interfaceName.c_str(), interfaceName.size() + 1);
        header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
        // The port id stays zero, which addresses the kernel.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(socket.get(), request.data(), header->nlmsg_len, 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) >= 0;
    }

    void handleDatagram(const char* bytes, std::size_t size) {
        // Signed, because NLMSG_NEXT subtracts the aligned length and can take it below zero after
        // an unaligned last message; NLMSG_OK then ends the loop.
        int remaining = static_cast<int>(size);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type == NLMSG_ERROR) {
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    continue;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // The kernel's answer to the query: no interface of that name.
                if (message->nlmsg_seq == kQuerySequence && error->error != 0)
                    deliver(NetworkPath::Status::unsatisfied);
                continue;
            }
            if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK)
                continue;
            // The helpers read the ifinfomsg and compute the attribute length without checking, so
            // a shorter message must not reach them.
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            // A message without a name compares unequal and is skipped. The whole name has to
            // match: "eth70" is not "eth7".
            if (interfaceNameOf(message) == interfaceName)
                deliver(statusOf(message));
        }
    }

    void read() {
        std::vector<char> buffer(64 * 1024);
        while (!cancelled) {
            pollfd descriptors[2] = {{socket.get(), POLLIN, 0}, {wakeUp.get(), POLLIN, 0}};
            if (::poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                qCWarning(lcPathMonitor) << "Waiting for link messages failed:" << std::strerror(errno);
                return;
            }
            // The wake-up is looked at before the socket, so messages still waiting there do not
            // delay cancel, which blocks until this thread ends.
            if (cancelled || (descriptors[1].revents & POLLIN))
                return;
            sockaddr_storage sender{};
            socklen_t senderLength = sizeof(sender);
            // Readiness may be gone by the time of the read, and a read that blocked here could
            // not be woken by cancel; with MSG_DONTWAIT it returns to poll instead.
            const ssize_t count = ::recvfrom(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                // Messages were lost while the queue was full: ask again for the present state.
                if (errno == ENOBUFS && fromKernel) {
                    // The answer comes as an ordinary link message in a later round of this loop,
                    // so the handler gets the present state even though the changes in between are
                    // lost.
                    query();
                    continue;
                }
                qCWarning(lcPathMonitor) << "Reading link messages failed:" << std::strerror(errno);
                return;
            }
            // A socket pair reads as zero bytes once its other end is closed; polling on would
            // return at once, again and again.
            if (count == 0)
                return;
            // Only the kernel speaks for the links; another process could send to our port.
            if (fromKernel && (sender.ss_family != AF_NETLINK ||
                               reinterpret_cast<const sockaddr_nl*>(&sender)->nl_pid != 0))
                continue;
            handleDatagram(buffer.data(), static_cast<std::size_t>(count));
        }
    }
};

NetworkPathMonitor::NetworkPathMonitor(std::string interfaceName)
    : m_interfaceName(interfaceName), m_shared(std::make_shared<Shared>()) {
    // The initializer list has already copied the name into m_interfaceName, so the argument can
    // be moved from here.
    m_shared->interfaceName = std::move(interfaceName);
    m_shared->self = m_shared;
}

NetworkPathMonitor::NetworkPathMonitor(std::string interfaceName, int linkMessageSource)
    : NetworkPathMonitor(std::move(interfaceName)) {
    m_shared->socket.reset(linkMessageSource);
    m_shared->fromKernel = false;
}

NetworkPathMonitor::~NetworkPathMonitor() {
    cancel();
}

void NetworkPathMonitor::setUpdateHandler(UpdateHandler handler) {
    const std::lock_guard lock(m_shared->mutex);
    m_shared->handler = std::move(handler);
}

void NetworkPathMonitor::start(std::shared_ptr<DispatchQueue> queue) {
    auto& shared = *m_shared;
    if (shared.started || shared.cancelled)
        return;
    // Stays set when a step below fails, so a failed start is not tried again.
    shared.started = true;
    shared.queue = std::move(queue);
    if (shared.fromKernel) {
        shared.socket.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // The bind below joins the link group before the query is sent, so a change made while the
        // answer is on its way still arrives.
        address.nl_groups = RTMGRP_LINK;
        if (!shared.socket ||
            ::bind(shared.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            !shared.query()) {
            qCWarning(lcPathMonitor) << "The link of" << terminalSafeText(shared.interfaceName).c_str()
                                     << "cannot be followed:" << std::strerror(errno);
            return;
        }
    }
    // Must exist before the thread does: read polls it from its first round, and cancel writes to
    // it whenever there is a thread to join.
    shared.wakeUp.reset(::eventfd(0, EFD_CLOEXEC));
    if (!shared.wakeUp) {
        qCWarning(lcPathMonitor) << "The link monitor cannot be started:" << std::strerror(errno);
        return;
    }
    shared.reader = std::thread([&shared] { shared.read(); });
}

void NetworkPathMonitor::cancel() {
    auto& shared = *m_shared;
    // The exchange lets one call do the shutdown; later calls, the destructor's included, return
    // at once.
    if (shared.cancelled.exchange(true))
        return;
    // There is no thread when start was never called or gave up early, and then nothing needs
    // waking.
    if (shared.reader.joinable()) {
        // An eventfd takes an eight-byte integer, and a value other than zero makes it readable.
        const std::uint64_t one = 1;
        if (::write(shared.wakeUp.get(), &one, sizeof(one)) < 0)
            qCWarning(lcPathMonitor) << "The link monitor cannot be woken:" << std::strerror(errno);
        shared.reader.join();
    }
    // Closed only after the join: closing earlier would let the reader poll a descriptor number
    // that the process may have reused.
    shared.socket.reset();
}

}  // namespace pelko::platform
