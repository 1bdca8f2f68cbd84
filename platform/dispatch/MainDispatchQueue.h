#pragma once
// The main queue: tasks run on the thread of the process's QCoreApplication,
// from its event loop.

#include "platform/dispatch/DispatchQueue.h"

namespace pelko::platform {

class MainDispatchQueue final : public DispatchQueue {
public:
    MainDispatchQueue();
    void async(Task task) override;
    bool isCurrent() const override;
};

}  // namespace pelko::platform
