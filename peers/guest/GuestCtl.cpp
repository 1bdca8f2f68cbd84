// The ctl command's actions.
#include "peers/guest/GuestCtl.h"

#include "peers/guest/Base64.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestLocator.h"
#include "peers/guest/GuestRuntime.h"
#include "peers/guest/SocketIO.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/HostPathCoding.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

// Only the exact lower-case words count; "On" or "1" throws like any other word.
bool onOff(const std::string& word) {
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    throw GuestError("Expected on or off, not " + word + ".");
}

// The whole text must be the number: "80x" is refused because parsing stops before the x, "70000"
// by the range, and a number too large for an int by the error code. Zero passes, since listen
// uses it to ask for any port.
int portNumber(const std::string& text) {
    int port = -1;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || port < 0 ||
        port > 65535)
        throw GuestError("The port " + text + " is not a number between 0 and 65535.");
    return port;
}

// Made absolute here because a relative path means something only in this process's working
// directory, not in that of the guest process which receives it.
nlohmann::json absoluteHostPath(const std::string& path) {
    return platform::encodeHostPath(std::filesystem::absolute(path));
}

}  // namespace

// Works on the words alone and contacts nobody, so a wrong action is refused before anything is
// sent. Each branch checks the number of arguments before it reads action[1]; a new branch must do
// the same.
nlohmann::json GuestCtl::request(const std::vector<std::string>& action) {
    if (action.empty())
        throw GuestError("No action given.");
    const std::string& name = action.front();
    // The name itself is counted in action, hence count + 1. With "stop now" the message reads
    // "The action stop takes 0 arguments."
    const auto argument = [&](std::size_t count) {
        if (action.size() != count + 1)
            throw GuestError("The action " + name + " takes " + std::to_string(count) + " argument" +
                             (count == 1 ? "" : "s") + ".");
    };
    if (name == "queue-file") {
        argument(1);
        return {{"op", "queueFile"}, {"path", absoluteHostPath(action[1])}};
    }
    if (name == "announce-url") {
        argument(1);
        return {{"op", "announceURL"}, {"url", action[1]}};
    }
    if (name == "set-clipboard") {
        // The typed form is recognised by its four words; other counts fall through to the text
        // form, which takes exactly one argument. The file's bytes go as Base64 because a JSON
        // string cannot hold arbitrary bytes.
        if (action.size() == 4 && action[1] == "--type") {
            std::ifstream in(action[3], std::ios::binary);
            if (!in)
                throw GuestError("The file " + action[3] + " cannot be read.");
            std::ostringstream bytes;
            // For an empty file this sets the fail bit on bytes, but str() still gives an empty
            // string, so the request is built with empty data.
            bytes << in.rdbuf();
            return {{"op", "setClipboard"}, {"type", action[2]}, {"base64", toBase64(bytes.str())}};
        }
        argument(1);
        return {{"op", "setClipboard"}, {"text", action[1]}};
    }
    if (name == "front-app") {
        argument(1);
        return {{"op", "frontApp"}, {"name", action[1]}};
    }
    if (name == "listen" || name == "close") {
        argument(1);
        return {{"op", name}, {"port", portNumber(action[1])}};
    }
    if (name == "log") {
        argument(1);
        return {{"op", "log"}, {"message", action[1]}};
    }
    if (name == "agent") {
        argument(1);
        return {{"op", "agent"}, {"enabled", onOff(action[1])}};
    }
    if (name == "hang" || name == "crash") {
        argument(0);
        return {{"op", name}};
    }
    if (name == "refuse-stop") {
        argument(1);
        return {{"op", "refuseStop"}, {"enabled", onOff(action[1])}};
    }
    if (name == "save") {
        argument(1);
        return {{"op", "saveState"}, {"path", absoluteHostPath(action[1])}};
    }
    if (name == "save-delay") {
        argument(1);
        long long milliseconds = -1;
        const std::string& text = action[1];
        // The same whole-text rule as for ports: "1.5" stops at the point and is refused, and so
        // is a negative number.
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
        if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() ||
            milliseconds < 0)
            throw GuestError("The delay " + text + " is not a number of milliseconds.");
        return {{"op", "saveDelay"}, {"milliseconds", milliseconds}};
    }
    if (name == "stop") {
        argument(0);
        return {{"op", "requestStop"}};
    }
    // The file name is required but not sent: run() writes the picture to it once the payload is
    // here.
    if (name == "screen") {
        argument(1);
        return {{"op", "screen"}};
    }
    throw GuestError("Unknown action " + name + ".");
}

// Uses one connection for one request: a JSON line out, a JSON line back, then as many raw bytes
// as "length" says. A failed exchange throws GuestError, while an answer with an "error" key is
// returned for the caller to look at.
nlohmann::json GuestCtl::send(const std::filesystem::path& runtime, const nlohmann::json& request,
                              std::string& payload) {
    std::string line;
    try {
        // dump() without indentation escapes line ends inside texts, so the added one is the only
        // one and marks the end of the request.
        line = request.dump() + "\n";
    } catch (const nlohmann::json::type_error&) {
        // Texts cross to the guest as JSON, which holds only UTF-8.
        throw GuestError("The action's text is not valid UTF-8.");
    }
    const UniqueFd connection = SocketIO::connectUnix(GuestRuntime::controlPath(runtime));
    if (DescriptorIO::writeAll(connection.get(), line) != 0)
        throw GuestError("The control request could not be sent.");
    // The payload is read straight from the descriptor afterwards, so this must not take bytes
    // beyond the line end.
    if (!SocketIO::readLine(connection.get(), line, 1024 * 1024))
        throw GuestError("The guest closed the control connection without an answer.");
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        throw GuestError("The guest's answer is not a JSON object.");
    // Cleared first, so an answer without a length does not leave the caller's old bytes in place.
    payload.clear();
    if (answer.contains("length") && answer["length"].is_number_unsigned()) {
        const std::size_t length = answer["length"].get<std::size_t>();
        payload.resize(length);
        std::size_t done = 0;
        // A read may return less than asked for. An end of stream before the announced length is
        // an error, so a cut payload is not passed off as whole.
        while (done < length) {
            const ssize_t count =
                DescriptorIO::readSome(connection.get(), payload.data() + done, length - done);
            if (count <= 0)
                throw GuestError("The guest's answer ended early.");
            done += static_cast<std::size_t>(count);
        }
    }
    return answer;
}

// The first argument names the guest, the rest is the action. Returns 2 for too few arguments, 1
// for a refused action, a failed exchange or an unwritable file, and 0 otherwise.
int GuestCtl::run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.size() < 2) {
        err << "usage: pelkovm-guest ctl RUNTIME-FOLDER|VM ACTION [ARGUMENTS…]\n" << usage;
        return 2;
    }
    try {
        const std::vector<std::string> action(arguments.begin() + 1, arguments.end());
        std::string payload;
        // Both inner calls finish before send() starts, but C++ leaves their order open: with a
        // bad guest and a bad action, either message may appear.
        const auto answer = send(GuestLocator::runtimeFolder(arguments.front()), request(action), payload);
        if (answer.contains("error")) {
            err << "pelkovm-guest: " << platform::terminalSafeText(answer["error"].get<std::string>())
                << "\n";
            return 1;
        }
        // Comes after the error check, so a refused request does not truncate an existing file.
        // action[1] exists because request() has already accepted the action.
        if (action.front() == "screen") {
            std::ofstream file(action[1], std::ios::binary);
            file << payload;
            // Flushing brings out errors that buffering would hide, and a file that could not be
            // opened fails here too.
            if (!file.flush()) {
                err << "pelkovm-guest: The file " << platform::terminalSafeText(action[1])
                    << " cannot be written.\n";
                return 1;
            }
        }
        // A port takes precedence over a path. Answers with neither print nothing and still count
        // as success.
        if (answer.contains("port"))
            out << answer["port"].get<int>() << "\n";
        else if (const auto path = answer.contains("path") ? platform::decodeHostPath(answer["path"]) : std::nullopt)
            out << platform::terminalSafeText(path->native()) << "\n";
        return 0;
    } catch (const GuestError& error) {
        err << "pelkovm-guest: " << platform::terminalSafeText(error.what()) << "\n";
        return 1;
    }
}

}  // namespace pelko::guest
