#pragma once
// control.sock: one JSON request line per connection, one JSON answer line ({"ok":true,…} or
// {"error":sentence}), "length" raw bytes after it when the answer says so. The machine stops,
// saves and drives the guest through it; tests and scripts control it through the ctl actions.

#include "platform/files/UniqueFd.h"

#include <QImage>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace pelko::guest {

class GuestRuntime;

class ControlChannel {
public:
    // A request line may carry a clipboard in base64; anything longer is refused.
    static constexpr std::size_t maxRequestBytes = 64 * 1024 * 1024;

    explicit ControlChannel(GuestRuntime& runtime) : m_runtime(runtime) {}

    void serve(platform::UniqueFd connection);
    // The answer to one request, and the raw bytes that follow it (the screen's PNG).
    nlohmann::json answer(const nlohmann::json& request, std::string& payload);

private:
    // The screen's PNG, encoded again only when the picture changed: the machine's display asks
    // for it ten times a second, and an idle screen stays the same.
    std::string screenPNG(const QImage& screen);

    GuestRuntime& m_runtime;
    std::mutex m_screenMutex;
    QImage m_lastScreen;
    std::string m_lastScreenPNG;
};

}  // namespace pelko::guest
