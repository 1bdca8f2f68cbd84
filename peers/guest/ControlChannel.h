#pragma once
// control.sock: one JSON request line per connection, one JSON answer line ({"ok":true,…} or
// {"error":sentence}), "length" raw bytes after it when the answer says so. The machine stops,
// saves and drives the guest through it; tests and scripts control it through the ctl actions.

#include "peers/guest/AgentWriteGate.h"
#include "peers/guest/DesktopElement.h"
#include "platform/files/UniqueFd.h"

#include <QImage>
#include <QPoint>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>

namespace pelko::guest {

class GuestDesktop;
class GuestRuntime;

class ControlChannel {
public:
    // A request line may carry a clipboard in base64; anything longer is refused.
    static constexpr std::size_t maxRequestBytes = 64 * 1024 * 1024;
    // The longest a "screen" request may ask to wait for a change.
    static constexpr std::chrono::milliseconds maxScreenWait{10000};

    explicit ControlChannel(GuestRuntime& runtime) : m_runtime(runtime) {}

    void serve(platform::UniqueFd connection);

private:
    // The answer to one request, and the raw bytes that follow it (the screen's PNG). `hold`: the
    // stop's hold of a request that writes into the guest's files.
    nlohmann::json answer(const nlohmann::json& request, std::string& payload,
                          const AgentWriteGate::Hold* hold);

    // Everything the screen's picture is drawn from.
    struct ScreenContent {
        int width = 0;
        int height = 0;
        bool recovery = false;
        bool networkAttached = false;
        bool waitIndicator = false;
        QPoint pointer;
        std::vector<DesktopElement> scene;
        bool operator==(const ScreenContent&) const = default;
    };
    // The screen's PNG, drawn and encoded again only when what it shows changed: an idle screen
    // stays the same.
    const std::string& screenPNG(GuestDesktop& desktop);

    GuestRuntime& m_runtime;
    std::mutex m_screenMutex;
    ScreenContent m_lastScreen;
    std::string m_lastScreenPNG;
    // The frame painted last, painted over for the next one.
    QImage m_frame;
    // Counts the PNGs encoded, so a display that names the one it has gets no bytes until it changes.
    long long m_screenVersion = 0;
};

}  // namespace pelko::guest
