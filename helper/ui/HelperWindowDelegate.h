#pragma once
// What the VM window tells its controller: close requests, the end of the window, geometry and
// full-screen changes. All calls come on the main thread.

namespace pelko::helper {

class HelperWindowDelegate {
public:
    virtual ~HelperWindowDelegate() = default;

    // False keeps the window open.
    virtual bool windowShouldClose() = 0;
    virtual void windowWillClose() = 0;
    virtual void windowDidResize() = 0;
    virtual void windowDidMove() = 0;
    virtual void windowWillEnterFullScreen() = 0;
    virtual void windowDidExitFullScreen() = 0;
};

}  // namespace pelko::helper
