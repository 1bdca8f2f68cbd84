#pragma once
// One line of the guest's event stream on port 5003, read: a JSON object whose text member "type"
// says what changed. Lines that are not such an object, or whose members are missing or of the
// wrong kind, are no event.

#include "helper/guest/GuestForegroundApp.h"
#include "helper/guest/GuestPort.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelko::helper {

struct GuestEvent {
    // "files": the guest paths waiting for the host, replacing the earlier list.
    struct Files {
        std::vector<std::string> files;
    };
    // "urls": every address the guest still asks the host to open, split into the web addresses
    // and the others, which are refused; never both empty.
    struct URLs {
        std::vector<std::string> urls;
        std::vector<std::string> refused;
    };
    // "ports": the listening ports, in either of the two forms the guest writes.
    struct Ports {
        std::vector<GuestPort> ports;
    };
    // "app": the frontmost application.
    struct App {
        GuestForegroundApp app;
    };
    // "log": a line of the guest's own log.
    struct Log {
        std::string message;
    };

    std::variant<Files, URLs, Ports, App, Log> change;

    // The event of one line (without its line feed). Logs how a "ports" member was read, or that
    // it could not be.
    static std::optional<GuestEvent> parse(std::string_view line);
};

}  // namespace pelko::helper
