/*
 * Lets quenby's tests start built programs and gather what they print, and gives them a fixed VM
 * record. A path from builtProgram goes to runToEnd, which blocks until the child ends and returns
 * its status with both streams as text.
 */
#include "peers/quenby/QuenbyTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace pelko::testing {

QString builtProgram(const QString& name) {
    // QUENBY_PATH names the quenby executable itself; its folder is where the sibling is looked
    // for.
    return QFileInfo(QUENBY_PATH).dir().filePath(name);
}

Outcome runToEnd(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                 const QString& workingDirectory) {
    QProcess process;
    process.setProcessEnvironment(environment);
    // Without a directory the child inherits the test's own.
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    // A time-out marks the test failed but does not leave the function, so an Outcome still comes
    // back.
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

kit::VMStoredConfig installedVMRecord(std::int64_t cpus) {
    using namespace std::chrono;
    return {
        .createdAt = sys_days(2025y / 3 / 1),
        .modifiedAt = sys_days(2025y / 3 / 1),
        .cpus = cpus,
        .memoryBytes = 8ULL << 30,
        .diskBytes = 64ULL << 30,
        .restoreImagePath = "/images/UniversalMac.ipsw",
        .hardwareModelPath = "HardwareModel.bin",
        .machineIdentifierPath = "MachineIdentifier.bin",
        .auxiliaryStoragePath = "AuxiliaryStorage.bin",
        .diskPath = "disk.img",
        .installed = true,
    };
}

}  // namespace pelko::testing
