#pragma once
// Running the built quenby and its sibling programs as a user would, and the VM record the
// tests write into their bundles.

#include "kit/bundle/VMStoredConfig.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <string>

namespace pelko::testing {

struct Outcome {
    int exitCode;
    std::string out, err;
};

// A program built beside quenby ("pelkovm-guest", "pelkovm-restore-image").
QString builtProgram(const QString& name);

// Runs a program to its end (a minute at most) in this environment, from `workingDirectory` when
// one is given.
Outcome runToEnd(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                 const QString& workingDirectory = {});

// The record of an installed 64 GiB, 8 GiB VM made on 2025-03-01 from "/images/UniversalMac.ipsw"
// with `cpus` processors.
kit::VMStoredConfig installedVMRecord(std::int64_t cpus);

}  // namespace pelko::testing
