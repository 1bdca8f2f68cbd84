#pragma once
// `pelkovm-guest ctl RUNTIME-FOLDER|VM ACTION ARGS…`: turns an action into a control request,
// sends it to the guest's control.sock (found from a VM's name or bundle path where one is given)
// and prints the answer.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace pelko::guest {

class GuestCtl {
public:
    GuestCtl() = delete;

    static constexpr const char* usage =
        "actions:\n"
        "  queue-file HOST-FILE          copy a host file into the guest and offer it to the host\n"
        "  announce-url URL              ask the host to open a URL\n"
        "  set-clipboard TEXT            put text on the guest clipboard\n"
        "  set-clipboard --type UTI FILE put a file's bytes on the clipboard under a type\n"
        "  front-app NAME                bring an application to the front (launching it)\n"
        "  listen PORT                   listen on a guest TCP port (0: any) with an echo server\n"
        "  close PORT                    stop listening on a guest port\n"
        "  log MESSAGE                   write a line to the guest's log and event stream\n"
        "  agent on|off                  serve or stop serving the agent's ports 5000-5003\n"
        "  hang                          stop answering everything until killed\n"
        "  crash                         die at once by SIGABRT\n"
        "  refuse-stop on|off            refuse or accept stop requests\n"
        "  save PATH                     write the save file\n"
        "  save-delay MILLISECONDS       take that long before writing each save file\n"
        "  stop                          ask the guest to stop\n"
        "  screen PNG-FILE               write the guest's screen as PNG\n";

    // The control request of an action; throws GuestError for an unknown action or wrong arguments.
    static nlohmann::json request(const std::vector<std::string>& action);
    // Sends one request and returns the answer line, the payload going to payload.
    static nlohmann::json send(const std::filesystem::path& runtime, const nlohmann::json& request,
                               std::string& payload);
    // The whole command; returns the exit status.
    static int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
};

}  // namespace pelko::guest
