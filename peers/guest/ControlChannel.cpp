// The control protocol's requests.
#include "peers/guest/ControlChannel.h"

#include "peers/guest/Base64.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestRuntime.h"
#include "peers/guest/RequestBody.h"
#include "peers/guest/ScreenCapture.h"
#include "peers/guest/ScreenRenderer.h"
#include "peers/guest/SocketIO.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/HostPathCoding.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

// Draws and encodes the screen only when something in ScreenContent differs from the last picture,
// and raises the version each time it does. The cached picture, its content, the frame and the
// version belong together, so the caller must hold m_screenMutex here and for as long as it uses
// the returned reference.
const std::string& ControlChannel::screenPNG(GuestDesktop& desktop) {
    ScreenContent content{
        desktop.width(),         desktop.height(),  desktop.recovery(), desktop.networkAttached(),
        desktop.waitIndicator(), desktop.pointer(), desktop.scene()};
    // The empty check covers the first call, when there is no picture to reuse. The new content is
    // stored only after encoding, so if drawing throws, the next call still sees a difference and
    // tries again.
    if (m_lastScreenPNG.empty() || content != m_lastScreen) {
        ScreenRenderer::render(desktop, m_frame);
        m_lastScreenPNG = ScreenCapture::encode(m_frame, 1.0, "png").first;
        m_lastScreen = std::move(content);
        ++m_screenVersion;
    }
    return m_lastScreenPNG;
}

namespace {

// The requests that may write into the guest's files: a queued file, and the desktop's input, whose
// Save and New Folder write there.
bool writesGuestFiles(const std::string& op) {
    return op == "queueFile" || op == "key" || op == "pointer";
}

}  // namespace

// Handles one request per connection: reads a line, has answer work out the reply, writes the
// reply as one line with any payload bytes behind it, and closes. Only then does it carry out a
// stop, crash or hang. Errors thrown while answering become a reply with "error" in place of "ok".
void ControlChannel::serve(UniqueFd connection) {
    m_runtime.waitIfHung();
    std::string line;
    nlohmann::json reply;
    std::string payload;
    std::string op;
    std::optional<AgentWriteGate::Hold> hold;
    if (!SocketIO::readLine(connection.get(), line, maxRequestBytes)) {
        reply = {{"error", "The control request is not one line of at most 64 MiB."}};
    } else {
        try {
            const RequestBody request(line);
            op = request.requiredString("op");
            // Such a request keeps the stop's rule, as the agent's changes do: refused once the stop
            // has begun, and waited for before its last look at the disk.
            if (writesGuestFiles(op) && !(hold = m_runtime.writes().enter(connection.get())))
                throw GuestError(AgentWriteGate::refusal);
            reply = answer(request.json(), payload, hold ? &*hold : nullptr);
        } catch (const GuestError& error) {
            reply = {{"error", error.what()}};
        } catch (const std::exception& error) {
            reply = {{"error", std::string("The control request failed: ") + error.what()}};
        }
    }
    // The hold ends before anything is written, because its outcome can still change the reply:
    // when replacedReply gives a sentence, that error takes the place of the whole reply, even one
    // that said "ok".
    if (hold)
        if (const auto sentence = AgentWriteGate::replacedReply(hold->end(), reply.contains("ok")))
            reply = {{"error", *sentence}};
    // Asked a second time because another connection may have hung the guest while this request
    // was being answered.
    m_runtime.waitIfHung();
    // The dump has no indentation, so the reply stays on one line and its newline marks where the
    // payload starts. Bytes that are not UTF-8 are replaced; by default the dump would throw on
    // them, and here no handler is left to catch it.
    DescriptorIO::writeAll(connection.get(),
                           reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (!payload.empty())
        DescriptorIO::writeAll(connection.get(), payload);
    SocketIO::finish(std::move(connection));
    // A request answered with an error has no further effect, so a refused stop leaves the guest
    // running.
    if (!reply.contains("ok"))
        return;
    // These three come after the connection is finished, since the caller could not get its reply
    // from a process that had already ended or hung.
    if (op == "requestStop") {
        m_runtime.exit(0);
    } else if (op == "crash") {
        // A core size limit of zero keeps the deliberate abort from leaving a core file.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::abort();
    } else if (op == "hang") {
        m_runtime.hang();
    }
}

// Picks the request by its "op" and returns the reply's JSON. Bad input is thrown as GuestError
// for serve to report. Only "screen" fills the payload, and hold is null for requests that
// writesGuestFiles does not name.
nlohmann::json ControlChannel::answer(const nlohmann::json& raw, std::string& payload,
                                      const AgentWriteGate::Hold* hold) {
    const RequestBody request(raw.dump());
    const std::string op = request.requiredString("op");
    Guest& guest = m_runtime.guest();
    const nlohmann::json ok = {{"ok", true}};

    // Only decides and logs here; the exit itself is left to serve, after the reply.
    if (op == "requestStop") {
        if (m_runtime.refusesStop())
            throw GuestError("The guest refused to stop.");
        guest.log("Stopping on request");
        return ok;
    }
    if (op == "saveState") {
        m_runtime.saveState(request.requiredHostPath("path"), request.boolean("paused").value_or(false));
        return ok;
    }
    if (op == "setShares") {
        const auto* list = raw.contains("shares") ? &raw.at("shares") : nullptr;
        if (!list || !list->is_array())
            throw GuestError("The member \"shares\" must be an array.");
        std::vector<GuestShare> shares;
        // The whole list is read before setShares is called, so one bad entry leaves the present
        // shares as they were. An entry without "readOnly" is writable.
        for (const auto& entry : *list) {
            const RequestBody share(entry.dump());
            shares.push_back({share.requiredString("tag"), share.requiredHostPath("path"),
                              share.boolean("readOnly").value_or(false)});
        }
        guest.setShares(shares);
        guest.log("Shared folders changed");
        return ok;
    }
    if (op == "setNetwork") {
        const auto attached = request.boolean("attached");
        if (!attached)
            throw GuestError("The member \"attached\" is required.");
        guest.setNetworkAttached(*attached);
        return ok;
    }
    if (op == "screen") {
        // A request without "known" matches no version, so it gets the picture at once.
        const auto known = request.integer("known");
        // A display that has the current picture may ask to be answered only once it changed, or
        // after "wait" milliseconds: an idle screen then costs no request after request.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(std::clamp<long long>(
                                  request.integer("wait").value_or(0), 0, maxScreenWait.count()));
        // With "known" 7 and "wait" 1000, a screen still at version 7 is looked at again after
        // each touch. Once it reaches version 8, the reply carries the new picture; if the time
        // runs out first, it says "unchanged" with a length of 0. Without "wait" the deadline has
        // already come at the first look, so the loop runs once.
        for (;;) {
            long long touches = 0;
            // Held from drawing until the reply is built, so version, size and payload describe
            // the same picture even when several displays ask at once.
            std::unique_lock lock(m_screenMutex);
            const auto [width, height] = guest.withDesktop(
                [&](GuestDesktop& d) {
                    const std::string& png = screenPNG(d);
                    if (known != m_screenVersion)
                        payload = png;
                    return std::pair(d.width(), d.height());
                },
                &touches);
            if (known != m_screenVersion || std::chrono::steady_clock::now() >= deadline)
                return {{"ok", true},
                        {"width", width},
                        {"height", height},
                        {"version", m_screenVersion},
                        {"unchanged", known == m_screenVersion},
                        {"length", payload.size()}};
            // Let go of before waiting, or one display waiting on an idle screen would hold up
            // every other screen request.
            lock.unlock();
            // The touch count comes from the same withDesktop call as the look above, so it marks
            // the state this wait starts from.
            guest.waitForDesktopTouch(touches, deadline);
        }
    }
    if (op == "key") {
        const auto key = request.string("key").value_or("");
        const auto text = request.string("text").value_or("");
        const auto modifiers = request.strings("modifiers").value_or(std::vector<std::string>{});
        const bool down = request.boolean("down").value_or(true);
        guest.withDesktop([&](GuestDesktop& d) { d.keyEvent(key, text, modifiers, down); });
        return ok;
    }
    if (op == "display") {
        const auto width = request.integer("width");
        const auto height = request.integer("height");
        // Both ends are allowed, so 320x240 and 8192x8192 pass. The check also comes before the
        // casts to int, which the accepted values fit.
        if (!width || !height || *width < 320 || *height < 240 || *width > 8192 || *height > 8192)
            throw GuestError("The display size is not between 320x240 and 8192x8192.");
        guest.withDesktop([&](GuestDesktop& d) { d.resize(int(*width), int(*height)); });
        return ok;
    }
    if (op == "pointer") {
        GuestDesktop::PointerEvent event;
        event.action = request.requiredString("action");
        event.x = request.number("x");
        event.y = request.number("y");
        event.button = request.string("button").value_or("left");
        event.deltaX = request.number("deltaX");
        event.deltaY = request.number("deltaY");
        guest.withDesktop([&](GuestDesktop& d) { d.pointerEvent(event); });
        return ok;
    }
    // The callback lets the copying ask whether its hold has been cut in the meantime; with no
    // hold it answers false.
    if (op == "queueFile") {
        const std::string guestPath =
            guest.queueHostFile(request.requiredHostPath("path"), [hold] { return hold && hold->isCut(); });
        return {{"ok", true}, {"path", platform::encodeHostPath(guestPath)}};
    }
    if (op == "announceURL") {
        guest.announceURL(request.requiredString("url"));
        return ok;
    }
    // A "text" member wins, even when empty, and is stored as plain text. Otherwise "base64" and
    // "type" are both required, and the bytes are decoded before setClipboard is called, so bad
    // input leaves the old clipboard in place.
    if (op == "setClipboard") {
        if (const auto text = request.string("text")) {
            guest.setClipboard({ClipboardContent::plainTextType, *text});
        } else {
            const auto data = fromBase64(request.requiredString("base64"));
            if (!data)
                throw GuestError("The member \"base64\" is not base64.");
            guest.setClipboard({request.requiredString("type"), *data});
        }
        return ok;
    }
    if (op == "frontApp") {
        const std::string name = request.requiredString("name");
        guest.withDesktop([&](GuestDesktop& d) { d.bringToFront(name); });
        return ok;
    }
    if (op == "listen") {
        const auto port = request.integer("port");
        if (!port)
            throw GuestError("The member \"port\" is required.");
        // The reply gives the port that listen returned, not the one in the request.
        return {{"ok", true}, {"port", m_runtime.listeners().listen(static_cast<int>(*port))}};
    }
    if (op == "close") {
        const auto port = request.integer("port");
        if (!port)
            throw GuestError("The member \"port\" is required.");
        m_runtime.listeners().close(static_cast<int>(*port));
        return ok;
    }
    if (op == "log") {
        guest.log(request.requiredString("message"));
        return ok;
    }
    if (op == "agent") {
        const auto enabled = request.boolean("enabled");
        if (!enabled)
            throw GuestError("The member \"enabled\" is required.");
        m_runtime.setAgentEnabled(*enabled);
        return ok;
    }
    if (op == "refuseStop") {
        const auto enabled = request.boolean("enabled");
        if (!enabled)
            throw GuestError("The member \"enabled\" is required.");
        m_runtime.setRefuseStop(*enabled);
        return ok;
    }
    if (op == "saveDelay") {
        const auto milliseconds = request.integer("milliseconds");
        if (!milliseconds || *milliseconds < 0)
            throw GuestError("The member \"milliseconds\" must be a number of at least 0.");
        m_runtime.setSaveDelay(std::chrono::milliseconds(*milliseconds));
        return ok;
    }
    // Only acknowledged here; serve does the rest once the reply is out.
    if (op == "hang" || op == "crash")
        return ok;
    throw GuestError("Unknown control request " + op + ".");
}

}  // namespace pelko::guest
