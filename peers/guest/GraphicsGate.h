#pragma once
// Drawing needs the toolkit's application object, which the guest program makes only once its
// sockets listen: the host waits for those, and only a screenshot, a screen frame or an app icon
// needs drawing. Whoever draws waits here until the application exists. Open unless the program
// closes it, so code that made its application first (the tests) never waits.

namespace pelko::guest {

class GraphicsGate {
public:
    GraphicsGate() = delete;

    // Before the threads that may draw start.
    static void close();
    // Once the application exists; wakes every waiter.
    static void open();
    static void waitUntilOpen();
};

}  // namespace pelko::guest
