#pragma once
// The user's session bus as every part of this system reaches it: the connection and each call
// on it wait at most one deadline, the same as the service manager's scope request, so a bus that
// stopped answering holds no start, no stop and no end for longer.

#include <QDBusConnection>
#include <QString>

namespace pelko::platform {

// The longest anything waits for the session bus: to connect, or for one answer.
inline constexpr int sessionBusTimeoutMs = 5000;
// The one wait of a process on its way out, after its guest has ended: a bus that answers does so
// at once, and one that does not must not hold the end.
inline constexpr int sessionBusFlushTimeoutMs = 1000;

// The process's session bus connection, its calls through `interface()` bounded by
// sessionBusTimeoutMs. Whether there is one is decided once, at the first call: a bus that does
// not let a connection through within that time reads as not connected for the rest of the
// process, even once the connection comes, so that every part of the process acts on the same
// answer (a library that began as the only one, without the bus, stays so).
QDBusConnection sessionBus();
// True while the connection sessionBus() began is still held up by the bus.
bool sessionBusConnectionHangs();
// QtDBus's clean-up at exit waits for a connection still held up by the bus, without end: while
// one is, this ends the process with `status` at once, its user defaults written first.
void exitAtOnceIfTheSessionBusHangs(int status);
// Why sessionBus() is not connected.
QString sessionBusError();
// Bounds the calls made through a connection's `interface()` (a connection of its own name).
void boundBusInterfaceCalls(const QDBusConnection& connection);

}  // namespace pelko::platform
