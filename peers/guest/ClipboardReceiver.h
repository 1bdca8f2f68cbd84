#pragma once
// Clipboards set by the host: one body at a time, held on the disk on its way and kept there as
// the clipboard once it has arrived whole, so that a guest sent large clipboards while a slow
// reader takes an old one never holds a second clipboard in memory.

#include "peers/guest/Guest.h"
#include "peers/guest/HTTPRequest.h"

#include <mutex>
#include <string>

namespace pelko::guest {

class HTTPRequestReader;

class ClipboardReceiver {
public:
    explicit ClipboardReceiver(Guest& guest) : m_guest(guest) {}

    // Reads the body from the reader once no other clipboard is on its way, and makes it the
    // clipboard; one cut short, or that the disk does not take, leaves the clipboard as it was.
    std::string receive(HTTPRequest& request, HTTPRequestReader& reader);

private:
    Guest& m_guest;
    // Held while a body is read: a second waits, its body still in the connection.
    std::mutex m_receiving;
};

}  // namespace pelko::guest
