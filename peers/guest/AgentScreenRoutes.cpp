// Pointer and keyboard input, the visible elements, the wait overlay and screenshots.
#include "kit/protocol/WireCoding.h"
#include "peers/guest/AgentReplies.h"
#include "peers/guest/AgentRoutes.h"
#include "peers/guest/RequestBody.h"
#include "peers/guest/ScreenCapture.h"

namespace pelko::guest {

using kit::HTTPStatus;
using kit::HTTPUtilities;

namespace {

std::string pointer(Guest& guest, const HTTPRequest& request) {
    // Only the action is demanded here, and the button falls back to "left". The other members are
    // handed on as read, with no check here that they suit the action.
    const RequestBody body(request.body);
    GuestDesktop::PointerEvent event;
    event.action = body.requiredString("action");
    event.x = body.number("x");
    event.y = body.number("y");
    event.button = body.string("button").value_or("left");
    event.label = body.string("label");
    event.endX = body.number("endX");
    event.endY = body.number("endY");
    event.deltaX = body.number("deltaX");
    event.deltaY = body.number("deltaY");
    return jsonReply(guest.withDesktop([&](GuestDesktop& d) { return d.pointerEvent(event); }));
}

std::string keyboard(Guest& guest, const HTTPRequest& request) {
    const RequestBody body(request.body);
    const auto text = body.string("text");
    // A missing list counts as an empty one, so a request may carry text alone or keys alone.
    const auto keys = body.strings("keys").value_or(std::vector<std::string>{});
    const auto modifiers = body.strings("modifiers").value_or(std::vector<std::string>{});
    body.integer("rate");
    guest.withDesktop([&](GuestDesktop& d) { d.keyboardInput(text, keys, modifiers); });
    return okReply();
}

std::string elements(Guest& guest, const HTTPRequest&) {
    // The elements and the display are taken in one visit to the desktop and leave it as a pair;
    // encoding them waits until that visit is over. The display is described at scale 1.0.
    const auto [elements, display] = guest.withDesktop(
        [](GuestDesktop& d) { return std::pair(d.elements(), ScreenCapture::display(d, 1.0)); });
    return jsonReply({{"elements", kit::WireCoding::encode(elements)}, {"display", display.encode()}});
}

// The flag is a template argument because the route table holds plain function pointers, which can
// carry no state: each value gives a handler of its own.
template <bool shown>
std::string waitIndicator(Guest& guest, const HTTPRequest&) {
    guest.withDesktop([&](GuestDesktop& d) { d.setWaitIndicator(shown); });
    return okReply();
}

std::string screenshot(Guest& guest, const HTTPRequest& request) {
    const std::string format = HTTPUtilities::parseQuery(request.target, "format").value_or("png");
    const double scale = ScreenCapture::parseScale(HTTPUtilities::parseQuery(request.target, "scale"), 1.0);
    // Just the rendering happens inside the desktop call. Scaling and encoding work on the
    // returned image afterwards.
    const QImage image = guest.withDesktop([](GuestDesktop& d) { return d.render(); });
    // The content type comes from the encoder together with the bytes, so the header is not
    // derived from the requested format here.
    const auto [bytes, contentType] = ScreenCapture::encode(image, scale, format);
    return HTTPUtilities::buildResponse(HTTPStatus::ok, contentType, bytes);
}

std::string annotatedScreenshot(Guest& guest, const HTTPRequest& request) {
    // Defaults to half size, where the plain screenshot defaults to full size. The reply is JSON,
    // not image bytes.
    const double scale = ScreenCapture::parseScale(HTTPUtilities::parseQuery(request.target, "scale"), 0.5);
    return jsonReply(guest.withDesktop([&](GuestDesktop& d) { return ScreenCapture::annotated(d, scale); }));
}

}  // namespace

std::vector<AgentRoute> screenRoutes() {
    // No row sets a writer, so each reply is the string its handler returns. No pattern ends in
    // "*", so the two screenshot paths do not overlap and their order is free.
    return {
        {"POST", "/api/v1/pointer", pointer},
        {"POST", "/api/v1/input", keyboard},
        {"GET", "/api/v1/elements", elements},
        {"POST", "/api/v1/overlay/wait-show", waitIndicator<true>},
        {"POST", "/api/v1/overlay/wait-hide", waitIndicator<false>},
        {"GET", "/vm/screenshot", screenshot},
        {"GET", "/vm/screenshot/annotated", annotatedScreenshot},
    };
}

}  // namespace pelko::guest
