#pragma once
// Test helper: a small XFS file system on a loop device, so that the cloning road can be tested
// where /tmp is ext4. Room for a helper copy of a debug build, whose programs keep their debug
// information (some 300 MiB with the sanitizers).

#include "platform/testing/LoopVolume.h"

namespace pelko::testing {

class CopyOnWriteVolume : public LoopVolume {
public:
    CopyOnWriteVolume() : LoopVolume({"mkfs.xfs", "xfsprogs", "-q", "1G"}) {}
};

}  // namespace pelko::testing
