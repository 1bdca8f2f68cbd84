#pragma once
// Clipboards set by the host: one body at a time, read straight into the clipboard it becomes, so
// that a guest sent several large clipboards at once holds one of them on its way, never copies.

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
    // clipboard; one cut short leaves the clipboard as it was.
    std::string receive(HTTPRequest& request, HTTPRequestReader& reader);

private:
    Guest& m_guest;
    // Held while a body is read: a second waits, its body still in the connection.
    std::mutex m_receiving;
};

}  // namespace pelko::guest
