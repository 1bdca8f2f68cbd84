// The request is org.freedesktop.systemd1.Manager.StartTransientUnit; its job's end comes as the
// manager's JobRemoved signal, which is listened for before the request is sent so that it cannot
// be missed. sd-bus is driven by hand (sd_bus_process, then sd_bus_wait for the time left), so no
// step waits past the deadline, the connection's own handshake included.
#include "platform/virt/UserServiceScope.h"

#include "platform/virt/ScopeJob.h"
#include "platform/virt/ScopeRefusal.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pelko::platform {

namespace {

constexpr const char* manager = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";

// Closed without a flush: a flush waits for a bus that may never answer.
struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// What the bus and the manager have said so far.
struct Exchange {
    explicit Exchange(const std::string& unit) : job(unit) {}
    std::string failure;  // why the attempt failed, once it has
    bool answered = false;
    ScopeJob job;
};

std::string systemError(int negative) {
    return std::strerror(-negative);
}

std::string described(const sd_bus_error* error) {
    return std::string(error->name ? error->name : "") + ": " + (error->message ? error->message : "");
}

std::string within(std::chrono::seconds timeout) {
    return "within " + std::to_string(timeout.count()) + " s";
}

int matchInstalled(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto& exchange = *static_cast<Exchange*>(data);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply); error && exchange.failure.empty())
        exchange.failure = "the user's service manager's jobs cannot be followed (" + described(error) + ")";
    return 0;
}

// JobRemoved(u id, o job, s unit, s result).
int jobRemoved(sd_bus_message* signal, void* data, sd_bus_error*) {
    auto& exchange = *static_cast<Exchange*>(data);
    std::uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(signal, "uoss", &id, &job, &unit, &result) >= 0)
        exchange.job.ended(job, unit, result);
    return 0;
}

std::string refusal(sd_bus_message* reply, const sd_bus_error* error) {
    return scopeRefusal(error->name ? error->name : "", error->message ? error->message : "",
                        sd_bus_is_open(sd_bus_message_get_bus(reply)) > 0);
}

int answered(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto& exchange = *static_cast<Exchange*>(data);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        exchange.failure = refusal(reply, error);
        return 0;
    }
    const char* job = nullptr;
    if (sd_bus_message_read(reply, "o", &job) <= 0 || !job) {
        exchange.failure = "the user's service manager answered with no job for the scope";
        return 0;
    }
    exchange.answered = true;
    exchange.job.answered(job);
    return 0;
}

int appendProperty(sd_bus_message* message, const char* name, std::uint64_t value) {
    return sd_bus_message_append(message, "(sv)", name, "t", value);
}

// StartTransientUnit(s name, s mode, a(sv) properties, a(sa(sv)) auxiliary units).
int appendRequest(sd_bus_message* message, const std::string& unit, const GuestBounds& bounds) {
    int r = sd_bus_message_append(message, "ss", unit.c_str(), "fail");
    if (r >= 0)
        r = sd_bus_message_open_container(message, 'a', "(sv)");
    // Process 0 is the sender, by the number the manager sees it under.
    if (r >= 0)
        r = sd_bus_message_append(message, "(sv)", "PIDs", "au", 1, std::uint32_t(0));
    if (r >= 0)
        r = sd_bus_message_append(message, "(sv)", "Delegate", "b", 1);
    if (r >= 0)
        r = appendProperty(message, "TasksMax", std::uint64_t(bounds.tasks + UserServiceScope::wardenTasks));
    if (r >= 0 && bounds.cpus > 0)
        r = appendProperty(message, "CPUQuotaPerSecUSec", std::uint64_t(bounds.cpus) * 1'000'000ULL);
    // A guest's memory is what it holds, swapped or not: none is swapped beyond it.
    if (r >= 0 && bounds.memoryBytes > 0)
        r = appendProperty(message, "MemoryMax", bounds.memoryBytes);
    if (r >= 0 && bounds.memoryBytes > 0)
        r = appendProperty(message, "MemorySwapMax", 0);
    if (r >= 0)
        r = sd_bus_message_close_container(message);
    if (r >= 0)
        r = sd_bus_message_append(message, "a(sa(sv))", 0);
    return r;
}

std::uint64_t microseconds(std::chrono::steady_clock::duration duration) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// Why the attempt was dropped at its deadline: the step it had reached.
std::string late(sd_bus* bus, const Exchange& exchange, std::chrono::seconds timeout) {
    if (sd_bus_is_ready(bus) <= 0)
        return "the session bus did not answer " + within(timeout);
    if (!exchange.answered)
        return "the user's service manager did not answer " + within(timeout);
    return "the user's service manager did not finish the scope's job " + within(timeout);
}

std::string lost(sd_bus* bus, int error) {
    if (sd_bus_is_ready(bus) <= 0)
        return "the session bus cannot be reached (" + systemError(error) + ")";
    return "the session bus closed the connection (" + systemError(error) + ")";
}

// Empty once the manager has reported the scope's job done, else why not.
std::string ask(const std::string& unit, const GuestBounds& bounds, std::chrono::seconds timeout) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address)
        return "no session bus is named (DBUS_SESSION_BUS_ADDRESS is not set)";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Exchange exchange(unit);
    sd_bus* opened = nullptr;
    if (const int r = sd_bus_new(&opened); r < 0)
        return "no bus connection can be made (" + systemError(r) + ")";
    const Bus bus(opened);
    int r = sd_bus_set_address(bus.get(), address);
    if (r >= 0)
        r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0)
        r = sd_bus_start(bus.get());
    if (r < 0)
        return "the session bus cannot be reached (" + systemError(r) + ")";
    r = sd_bus_match_signal_async(bus.get(), nullptr, manager, managerPath, managerInterface, "JobRemoved",
                                  jobRemoved, matchInstalled, &exchange);
    if (r < 0)
        return "the user's service manager's jobs cannot be followed (" + systemError(r) + ")";
    sd_bus_message* made = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &made, manager, managerPath, managerInterface,
                                       "StartTransientUnit");
    const Message request(made);
    if (r >= 0)
        r = appendRequest(request.get(), unit, bounds);
    // The call's own timeout lies past the deadline, which ends the attempt first.
    if (r >= 0)
        r = sd_bus_call_async(bus.get(), nullptr, request.get(), answered, &exchange,
                              2 * microseconds(timeout));
    if (r < 0)
        return "the request for the scope cannot be made (" + systemError(r) + ")";
    for (;;) {
        if (!exchange.failure.empty())
            return exchange.failure;
        if (const auto result = exchange.job.result())
            return *result == "done"
                       ? std::string()
                       : "the user's service manager's job for the scope ended as '" + *result + "'";
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return late(bus.get(), exchange, timeout);
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0)
            return lost(bus.get(), r);
        if (r > 0)
            continue;
        r = sd_bus_wait(bus.get(), microseconds(left));
        if (r < 0 && r != -EINTR)
            return lost(bus.get(), r);
    }
}

}  // namespace

UserServiceScope::Outcome UserServiceScope::start(const std::string& unit, const GuestBounds& bounds,
                                                  std::chrono::seconds timeout) {
    if (std::string why = ask(unit, bounds, timeout); !why.empty())
        return {std::move(why), {}};
    return {{}, ScopeReadBack::read(unit, bounds, std::uint64_t(bounds.tasks + wardenTasks))};
}

}  // namespace pelko::platform
