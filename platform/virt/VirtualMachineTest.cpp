// Making a machine: only from a valid configuration; whether the host supports
// machines at all can be turned off for the refusal roads of callers.
#include "platform/virt/VirtualMachine.h"

#include "platform/virt/VirtError.h"
#include "platform/virt/VirtTestSupport.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <cstdlib>

namespace pelko::platform {
namespace {

TEST(VirtualMachineTest, IsMadeOnlyFromAValidConfiguration) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto configuration = testing::makeValidConfiguration(folder.path().toStdString());
    const auto queue = DispatchQueue::makeSerial("test.machine");
    const VirtualMachine machine(configuration, queue);
    EXPECT_EQ(&machine.configuration(), configuration.get());
    EXPECT_EQ(&machine.queue(), queue.get());

    configuration->setCpuCount(0);
    EXPECT_THROW(VirtualMachine(configuration, queue), VirtError);
}

TEST(VirtualMachineTest, SupportCanBeSimulatedAway) {
    struct Row {
        const char* value;
        bool supported;
    };
    const std::vector<Row> rows = {{nullptr, true}, {"0", true}, {"1", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        if (row.value)
            ::setenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST", row.value, 1);
        else
            ::unsetenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST");
        EXPECT_EQ(VirtualMachine::isSupported(), row.supported);
    }
    ::unsetenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST");
}

}  // namespace
}  // namespace pelko::platform
