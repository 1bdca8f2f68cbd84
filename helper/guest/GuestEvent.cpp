/*
 * Turns one line of the guest's stream into a typed event, or into nothing when the line cannot be
 * used. parse() checks the encoding and the JSON, then chooses a branch by the object's type text.
 * The helpers before it read single members and return nothing when one is missing or of the wrong
 * kind, which drops the event. Two cases are milder: an unusable icon only leaves the application
 * without a picture, and a port entry without a usable number is left out alone. Nothing is kept
 * between calls.
 */
#include "helper/guest/GuestEvent.h"

#include "helper/guest/GuestConnectionLog.h"
#include "kit/protocol/URLUtilities.h"
#include "kit/protocol/WireCoding.h"
#include "platform/images/DecodeBudget.h"
#include "platform/text/TerminalText.h"
#include "platform/text/WellFormedUTF8.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <limits>

namespace pelko::helper {

namespace {

using nlohmann::json;

// The member as a list of texts, when every element is one.
std::optional<std::vector<std::string>> texts(const json& object, const char* key) {
    // One element of another kind rejects the whole list: ["/a", 1] gives nothing, not just "/a".
    // An empty array is a valid, empty list.
    const auto member = object.find(key);
    if (member == object.end() || !member->is_array())
        return std::nullopt;
    std::vector<std::string> list;
    for (const auto& element : *member) {
        if (!element.is_string())
            return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::optional<std::string> text(const json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// The largest application icon taken from the guest, and the most memory its decoding may take.
constexpr int maxIconSide = 1024;
// A picture of 1024 by 1024 takes 4 MiB at four bytes a pixel and the full 8 MiB at eight.
constexpr int iconAllocationLimitMiB = 8;

// Strict base64 (padding included, nothing outside the alphabet) holding a PNG image of at most
// maxIconSide on each side; any other format, or a bigger picture, is no icon.
std::shared_ptr<const QImage> icon(const json& object) {
    const auto encoded = text(object, "icon");
    // Padded base64 comes in groups of four characters, so "YWI=" passes and "YWI" is refused
    // before it is decoded.
    if (!encoded || encoded->size() % 4 != 0)
        return nullptr;
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(*encoded),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return nullptr;
    // The reader works through this buffer rather than a copy, so the buffer has to outlive it.
    QBuffer buffer;
    buffer.setData(*decoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // The size is taken before any pixels are decoded, so a picture that is too large costs no
    // image memory.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxIconSide || size.height() > maxIconSide ||
        !platform::fitsDecodeBudget(reader, iconAllocationLimitMiB))
        return nullptr;
    QImage image;
    if (!reader.read(&image))
        return nullptr;
    return std::make_shared<const QImage>(std::move(image));
}

// A port number as the guest wrote it, when it is a 64-bit integer; a larger one would wrap
// around into another (or a negative) number, so it names no port. Numbers outside the TCP
// range are passed on: their users leave them out.
std::optional<std::int64_t> portNumber(const json& value) {
    // Has to come first: the JSON library counts unsigned values as integers too, and reading one
    // above the signed range as std::int64_t would wrap. 9223372036854775807 is kept, while one
    // more gives nothing.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// Accepts a list made up of objects or one made up of integers; a mixed list matches neither and
// gives no event. An empty list passes the first test, since all_of holds for no elements, and
// becomes an event without ports.
std::optional<GuestEvent::Ports> ports(const json& object) {
    const auto member = object.find("ports");
    const bool isList = member != object.end() && member->is_array();
    if (isList && std::all_of(member->begin(), member->end(), [](const json& e) { return e.is_object(); })) {
        GuestEvent::Ports event;
        std::string printed;
        for (const auto& entry : *member) {
            const auto port = entry.find("port");
            const auto number = port == entry.end() ? std::nullopt : portNumber(*port);
            // Skips this entry only; the ports around it are still reported.
            if (!number)
                continue;
            const GuestPort guestPort{*number, text(entry, "process").value_or("")};
            // The log line reads like "node:3000, ?:8080", with the question mark for a process
            // that is missing or not a text.
            printed += (printed.empty() ? "" : ", ") + (guestPort.process.empty() ? "?" : guestPort.process) +
                       ":" + std::to_string(guestPort.port);
            event.ports.push_back(guestPort);
        }
        qCInfo(guestConnectionLog, "EventStream: ports (new format): %s", platform::terminalSafeText(printed).c_str());
        return event;
    }
    if (isList &&
        std::all_of(member->begin(), member->end(), [](const json& e) { return e.is_number_integer(); })) {
        GuestEvent::Ports event;
        std::string printed;
        for (const auto& port : *member) {
            const auto number = portNumber(port);
            if (!number)
                continue;
            event.ports.push_back({*number, ""});
            printed += (printed.empty() ? "" : ", ") + std::to_string(*number);
        }
        qCInfo(guestConnectionLog, "EventStream: ports (LEGACY format, no process names): %s",
               printed.c_str());
        return event;
    }
    // dump() throws on text that is not valid UTF-8; parse() has already checked the encoding of
    // the whole line.
    const std::string shown = member == object.end() ? "nil" : member->dump();
    qCInfo(guestConnectionLog, "EventStream: WARNING: 'ports' field not parseable: %s",
           platform::terminalSafeText(shown).c_str());
    return std::nullopt;
}

}  // namespace

std::optional<GuestEvent> GuestEvent::parse(std::string_view line) {
    if (line.empty() || !platform::isWellFormedUTF8(line))
        return std::nullopt;
    json object;
    try {
        object = kit::WireCoding::parse(line);
    } catch (const kit::PelkoClientError&) {
        return std::nullopt;
    }
    if (!object.is_object())
        return std::nullopt;
    const auto type = text(object, "type");
    if (!type)
        return std::nullopt;

    if (*type == "files") {
        if (auto files = texts(object, "files"))
            return GuestEvent{Files{std::move(*files)}};
    } else if (*type == "urls") {
        // Splits the list into web addresses and refused ones, each in the guest's order.
        if (const auto urls = texts(object, "urls")) {
            auto web = kit::URLUtilities::filterWebURLs(*urls);
            std::vector<std::string> refused;
            // Walks the filtered list alongside the full one, relying on the filter to keep order
            // and spelling. For https a, ftp b, http c the filter leaves a and c: a matches and
            // moves the iterator on, b differs from c and is refused, then c matches.
            for (auto remaining = web.begin(); const auto& url : *urls) {
                if (remaining != web.end() && *remaining == url)
                    ++remaining;
                else
                    refused.push_back(url);
            }
            // An empty list gives no event here, whereas empty files and ports lists do and so
            // empty their properties.
            if (!urls->empty())
                return GuestEvent{URLs{std::move(web), std::move(refused)}};
        }
    } else if (*type == "ports") {
        if (auto event = ports(object))
            return GuestEvent{std::move(*event)};
    } else if (*type == "app") {
        auto name = text(object, "name");
        auto bundleId = text(object, "bundleId");
        // The icon is decoded only once both texts are there; a null icon does not hold the event
        // back.
        if (name && bundleId)
            return GuestEvent{App{{std::move(*name), std::move(*bundleId), icon(object)}}};
    } else if (*type == "log") {
        if (auto message = text(object, "message"))
            return GuestEvent{Log{std::move(*message)}};
    }
    // Reached by unknown types as well as by known ones whose members could not be used; the
    // caller cannot tell the two apart.
    return std::nullopt;
}

}  // namespace pelko::helper
