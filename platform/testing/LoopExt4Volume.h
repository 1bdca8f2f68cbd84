#pragma once
// Test helper: a small ext4 file system on a loop device with inodes of a chosen size: 128 bytes
// leave no room for a birth time, as on older volumes, and a freed inode number is handed out
// again at once, so a file system without birth times can be met for real.

#include "platform/testing/LoopVolume.h"

#include <string>

namespace pelko::testing {

class LoopExt4Volume : public LoopVolume {
public:
    explicit LoopExt4Volume(int inodeBytes)
        : LoopVolume({"mkfs.ext4", "e2fsprogs", "-q -F -I " + std::to_string(inodeBytes), "96M"}) {}
};

}  // namespace pelko::testing
