#pragma once
// What the helper's application object asks its delegate on the way out.

namespace pelko::helper {

enum class TerminateReply { terminateCancel, terminateNow };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    // terminateCancel keeps the application running (the delegate may end it itself later).
    virtual TerminateReply applicationShouldTerminate() = 0;
    // The last call before the event loop ends.
    virtual void applicationWillTerminate() = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
};

}  // namespace pelko::helper
