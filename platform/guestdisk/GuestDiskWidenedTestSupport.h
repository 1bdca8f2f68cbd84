#pragma once
// What the tests of widened modes share: the scratch folder of a guest's disk and working copy, and
// a commit killed while it holds a guest's shut entry open.

#include "platform/files/WidenedMode.h"

#include <QTemporaryDir>

#include <sys/types.h>

#include <filesystem>

namespace pelko::platform::testing {

// A temporary folder, made in `within` (none: the system's temporary folder), for the working copy
// "copy" and the disk "disk.img", which makeDisk() makes: a sparse file of 64 MiB, room for a commit
// killed at its first bytes (commitKilledWhileReading).
class WidenedScratch {
public:
    explicit WidenedScratch(const std::filesystem::path& within = {});
    bool isValid() const { return m_folder.isValid(); }

    std::filesystem::path top() const { return m_folder.path().toStdString(); }
    std::filesystem::path disk() const { return top() / "disk.img"; }
    std::filesystem::path root() const { return top() / "copy"; }

    // Made apart from the folder, so that a test that runs as another user makes it as that user.
    void makeDisk() const;

private:
    QTemporaryDir m_folder;
};

// How a commit records the widening of `entry` from `before` to the mode it has now: with its
// device, inode, birth time, kind and handle.
WidenedMode widenedAsItStands(const std::filesystem::path& entry, mode_t before);

// Commits the working copy `root` into `disk` in a child that is killed (SIGKILL) at its first
// write of file bytes into the disk, while the entry being read is open: the disk's bytes start at
// half its size (at least 32 MiB), which the child may not write past. True when it was killed so.
bool commitKilledWhileReading(const std::filesystem::path& disk, const std::filesystem::path& root);

}  // namespace pelko::platform::testing
