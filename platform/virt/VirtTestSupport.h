#pragma once
// Test helpers of the simulated machine: a configuration that validates, built on
// real machine files in a folder, and a blocking wait for a completion.

#include "platform/dispatch/Result.h"
#include "platform/virt/VirtualMachineConfiguration.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

namespace pelko::platform::testing {

// Boot loader, Mac platform with the host's model, a fresh auxiliary storage and a
// sparse boot disk "disk.img" of diskSize bytes in the folder; 1 CPU, 512 MiB.
std::shared_ptr<VirtualMachineConfiguration> makeValidConfiguration(const std::filesystem::path& folder,
                                                                    std::uint64_t diskSize = 1 << 20);

// Starts the operation and blocks until its completion has run.
template <typename T>
Result<T> waitForCompletion(const std::function<void(Completion<T>)>& operation) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    operation([promise](Result<T> result) { promise->set_value(std::move(result)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("The completion did not run.");
    return future.get();
}

}  // namespace pelko::platform::testing
