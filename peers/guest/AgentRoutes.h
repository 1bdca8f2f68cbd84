#pragma once
// The agent's API as a table: each route is a method and a path pattern with the handler that
// answers it. A pattern ending in "*" takes every path that starts with what comes before it.

#include "peers/guest/Guest.h"
#include "peers/guest/HTTPRequest.h"

#include <string>
#include <string_view>
#include <vector>

namespace pelko::guest {

// Answers a request whose body has been read; throws GuestError for a refusal.
using AgentHandler = std::string (*)(Guest& guest, const HTTPRequest& request);

// Writes the whole reply to a request whose body has been read onto the connection itself, for a
// body that is held elsewhere and too large to copy into a reply (the clipboard); throws
// GuestError for a refusal before it writes anything.
using AgentWriter = void (*)(Guest& guest, const HTTPRequest& request, int connection);

struct AgentRoute {
    std::string_view method;
    std::string_view pattern;
    AgentHandler handler;
    // When set, the route's reply is written by it in place of the handler's.
    AgentWriter writer = nullptr;

    bool matchesPath(std::string_view path) const;
};

// Health, clipboard, addresses, logs, commands, permissions and batches.
std::vector<AgentRoute> serviceRoutes();
// The file queue, fetching files, listing, making, deleting and moving them, and opening them.
std::vector<AgentRoute> fileRoutes();
// Applications and the accessibility tree.
std::vector<AgentRoute> desktopRoutes();
// Pointer and keyboard input, the visible elements, the wait overlay and screenshots.
std::vector<AgentRoute> screenRoutes();

}  // namespace pelko::guest
