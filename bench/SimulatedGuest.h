#pragma once
// The simulated guest for the benchmarks, run as a machine runs it, in a runtime folder of its own
// and reached through the socket device a machine gives its guest.

#include "bench/SpawnProgram.h"
#include "helper/guest/PelkoClient.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/GuestControl.h"
#include "platform/virt/GuestLaunch.h"
#include "platform/virt/GuestSocketDevice.h"
#include "platform/virt/RuntimeFolder.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelko::bench {

// Starts the guest program in its runtime folder as a machine does, serving the root folder
// (and, with a disk, keeping that folder in it); the guest's process id.
inline pid_t spawnSimulatedGuest(const platform::RuntimeFolder& folder, const std::filesystem::path& root,
                                 const std::optional<std::filesystem::path>& disk = std::nullopt,
                                 const std::optional<std::filesystem::path>& restore = std::nullopt,
                                 std::optional<std::uint64_t> memory = std::nullopt) {
    std::vector<std::string> arguments = {platform::GuestLaunch::program().string(),
                                          "run",
                                          "--runtime",
                                          folder.path().string(),
                                          "--address",
                                          folder.address(),
                                          "--root",
                                          root.string(),
                                          "--fingerprint",
                                          "00",
                                          "--reservation",
                                          "3"};
    if (disk) {
        arguments.push_back("--disk");
        arguments.push_back(disk->string());
    }
    if (restore) {
        arguments.push_back("--restore");
        arguments.push_back(restore->string());
    }
    if (memory) {
        arguments.push_back("--memory");
        arguments.push_back(std::to_string(*memory));
    }
    // The guest holds its address as a machine's guest does, so that no other guest takes its
    // folder while it runs, even when this process ends without stopping it.
    return spawnProgram(arguments, folder.reservation());
}

class SimulatedGuest {
public:
    explicit SimulatedGuest(const std::filesystem::path& root)
        : m_folder(platform::RuntimeFolder::claim()), m_pid(spawnSimulatedGuest(*m_folder, root)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!platform::guestSocketAccepts(m_folder->path() / "control.sock")) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the guest did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_device = std::make_shared<platform::GuestSocketDevice>(
            [path = m_folder->path()](std::uint32_t port) -> std::optional<std::filesystem::path> {
                return path / ("vsock-" + std::to_string(port) + ".sock");
            });
    }
    ~SimulatedGuest() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    SimulatedGuest(const SimulatedGuest&) = delete;
    SimulatedGuest& operator=(const SimulatedGuest&) = delete;

    // The guest's own loopback address, where programs "in the guest" listen.
    const std::string& address() const { return m_folder->address(); }
    // The host end of a guest port.
    std::filesystem::path socket(std::uint32_t port) const {
        return m_folder->path() / ("vsock-" + std::to_string(port) + ".sock");
    }
    helper::PelkoClient::SocketDeviceSource devices() const {
        return [device = m_device] { return helper::PelkoClient::SocketDevices{device}; };
    }
    std::shared_ptr<helper::PelkoClient> client() const {
        return std::make_shared<helper::PelkoClient>(
            devices(), platform::DispatchQueue::makeSerial("pelkovm.helper.bench"));
    }
    nlohmann::json control(const nlohmann::json& request) const {
        return platform::sendGuestControlRequest(m_folder->path() / "control.sock", request,
                                                 std::chrono::seconds(10))
            .answer;
    }

private:
    std::unique_ptr<platform::RuntimeFolder> m_folder;
    std::shared_ptr<platform::GuestSocketDevice> m_device;
    pid_t m_pid = -1;
};

}  // namespace pelko::bench
