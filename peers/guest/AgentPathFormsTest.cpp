// Every file route of the agent takes back a path in the form a listing gives it: a name that is not
// UTF-8 as {"bytes": base64} in a JSON body, percent-escaped bytes in a URL, the base64 of its bytes
// for an upload's name. Either form is held to the same bounds: a path that climbs out of the guest
// or holds a NUL is refused alike.
#include "kit/protocol/FSListResponse.h"
#include "kit/protocol/FileReceiveResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/AgentInProcessTestSupport.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/OpenFolder.h"
#include "platform/virt/HostPathCoding.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

// The guest's root in `top`, by its bytes: the temporary folder's own removal goes by text and
// leaves a name that is not UTF-8 behind.
void removeGuestRoot(const fs::path& top) {
    if (const auto parent = platform::OpenFolder::open(top))
        parent->remove("root");
}

std::string base64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

std::string percentEscaped(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toPercentEncoding("/~").toStdString();
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "missing";
}

AgentAnswer get(AgentInProcess& agent, const std::string& target) {
    return agent.exchange(
        [&](int fd) { platform::DescriptorIO::writeAll(fd, "GET " + target + " HTTP/1.1\r\n\r\n"); });
}

// The name each route is given, in a folder "~/names" of the guest.
const struct {
    const char* what;
    std::string name;
} names[] = {
    {"UTF-8", "caf\xc3\xa9"},
    {"Latin-1 byte", "caf\xe9"},
    {"byte FF", "dir\xff"},
    {"cut sequence", "end\xe2\x82"},
};

struct Route {
    const char* name;
    // Plants what the route acts on in `names` (the host's "~/names").
    void (*plant)(const fs::path& names, const std::string& name);
    // Sends the request naming `name` in "~/names".
    AgentAnswer (*send)(AgentInProcess& agent, const std::string& name);
    // What is amiss afterwards; empty when the route did its work on exactly that name.
    std::string (*check)(const fs::path& names, const std::string& name, const AgentAnswer& answer);
};

const Route routes[] = {
    {"list",
     [](const fs::path& names, const std::string& name) {
         fs::create_directory(names / name);
         std::ofstream(names / name / "inside") << "x";
     },
     [](AgentInProcess& agent, const std::string& name) {
         return get(agent, "/api/v1/fs?path=" + percentEscaped("~/names/" + name));
     },
     [](const fs::path&, const std::string&, const AgentAnswer& answer) -> std::string {
         const auto listing = kit::WireCoding::decodeBody<kit::FSListResponse>(answer.body);
         if (listing.entries.size() != 1 || listing.entries.front().name != "inside")
             return "The listing is " + answer.body;
         return {};
     }},
    {"read", [](const fs::path& names, const std::string& name) { std::ofstream(names / name) << "held"; },
     [](AgentInProcess& agent, const std::string& name) {
         return get(agent, "/api/v1/files/" + percentEscaped("~/names/" + name));
     },
     [](const fs::path&, const std::string&, const AgentAnswer& answer) -> std::string {
         return answer.body == "held" ? "" : "The file reads " + answer.body;
     }},
    {"mkdir", [](const fs::path&, const std::string&) {},
     [](AgentInProcess& agent, const std::string& name) {
         return agent.post("/api/v1/fs/mkdir", {{"path", platform::encodeHostPath("~/names/" + name)}});
     },
     [](const fs::path& names, const std::string& name, const AgentAnswer&) -> std::string {
         return fs::is_directory(names / name) ? "" : "No folder was made.";
     }},
    {"delete", [](const fs::path& names, const std::string& name) { std::ofstream(names / name) << "x"; },
     [](AgentInProcess& agent, const std::string& name) {
         return agent.post("/api/v1/fs/delete", {{"path", platform::encodeHostPath("~/names/" + name)}});
     },
     [](const fs::path& names, const std::string& name, const AgentAnswer&) -> std::string {
         return fs::exists(fs::symlink_status(names / name)) ? "The file is still there." : "";
     }},
    {"move from",
     [](const fs::path& names, const std::string& name) { std::ofstream(names / name) << "moved"; },
     [](AgentInProcess& agent, const std::string& name) {
         return agent.post("/api/v1/fs/move", {{"from", platform::encodeHostPath("~/names/" + name)},
                                               {"to", platform::encodeHostPath("~/names/plain")}});
     },
     [](const fs::path& names, const std::string& name, const AgentAnswer&) -> std::string {
         if (fs::exists(fs::symlink_status(names / name)) || contents(names / "plain") != "moved")
             return "The file was not moved.";
         return {};
     }},
    {"move to", [](const fs::path& names, const std::string&) { std::ofstream(names / "plain") << "moved"; },
     [](AgentInProcess& agent, const std::string& name) {
         return agent.post("/api/v1/fs/move", {{"from", platform::encodeHostPath("~/names/plain")},
                                               {"to", platform::encodeHostPath("~/names/" + name)}});
     },
     [](const fs::path& names, const std::string& name, const AgentAnswer&) -> std::string {
         return contents(names / name) == "moved" ? "" : "The file was not moved.";
     }},
    {"upload", [](const fs::path&, const std::string&) {},
     [](AgentInProcess& agent, const std::string& name) {
         return agent.exchange([&](int fd) {
             platform::DescriptorIO::writeAll(
                 fd, "POST /api/v1/files/receive HTTP/1.1\r\nX-Filename-Bytes: " + base64("sub/" + name) +
                         "\r\nContent-Length: 4\r\n\r\nsent");
         });
     },
     [](const fs::path& names, const std::string& name, const AgentAnswer& answer) -> std::string {
         const fs::path arrived = names.parent_path() / "Downloads" / "sub" / name;
         if (contents(arrived) != "sent")
             return "Nothing arrived under the name.";
         const auto reply = kit::WireCoding::decodeBody<kit::FileReceiveResponse>(answer.body);
         if (!reply.path.ends_with("/Downloads/sub/" + name))
             return "The reply names " + answer.body;
         return {};
     }},
};

TEST(AgentPathForms, EveryRouteTakesTheNamesAListingGives) {
    for (const auto& route : routes) {
        for (const auto& row : names) {
            SCOPED_TRACE(std::string(route.name) + ", " + row.what);
            QTemporaryDir scratch;
            const fs::path top = scratch.path().toStdString();
            {
                AgentInProcess agent(top / "root");
                const fs::path folder = agent.home() / "names";
                fs::create_directories(folder);
                route.plant(folder, row.name);
                const AgentAnswer answer = route.send(agent, row.name);
                EXPECT_EQ(answer.status, 200) << answer.body;
                if (answer.status == 200) {
                    EXPECT_EQ(route.check(folder, row.name, answer), "");
                }
            }
            removeGuestRoot(top);
        }
    }
}

// A path given as bytes is held to what the same path given as text is: outside the guest, or with
// a NUL, it is refused with the same answer, and nothing outside changes.
TEST(AgentPathForms, BytesAreHeldToTheBoundsOfText) {
    const struct {
        const char* what;
        std::string path;
    } paths[] = {
        {"climbs out of the root", "/../../outside/kept"},
        {"climbs out of the home", "~/../../../../outside/kept"},
        {"holds a NUL", std::string("~/names/a\0b", 11)},
    };
    const struct {
        const char* name;
        nlohmann::json (*body)(const nlohmann::json& path);
        const char* target;
    } bodies[] = {
        {"mkdir",
         [](const nlohmann::json& path) {
             return nlohmann::json{{"path", path}};
         },
         "/api/v1/fs/mkdir"},
        {"delete",
         [](const nlohmann::json& path) {
             return nlohmann::json{{"path", path}};
         },
         "/api/v1/fs/delete"},
        {"move",
         [](const nlohmann::json& path) {
             return nlohmann::json{{"from", path}, {"to", "~/names/b"}};
         },
         "/api/v1/fs/move"},
    };
    for (const auto& body : bodies) {
        for (const auto& path : paths) {
            SCOPED_TRACE(std::string(body.name) + ", " + path.what);
            QTemporaryDir scratch;
            const fs::path top = scratch.path().toStdString();
            fs::create_directories(top / "outside");
            std::ofstream(top / "outside" / "kept") << "kept";
            {
                AgentInProcess agent(top / "root");
                fs::create_directories(agent.home() / "names");
                const AgentAnswer asText = agent.post(body.target, body.body(path.path));
                const AgentAnswer asBytes =
                    agent.post(body.target, body.body({{"bytes", base64(path.path)}}));
                EXPECT_EQ(asBytes.status, asText.status);
                EXPECT_EQ(asBytes.body, asText.body);
                EXPECT_EQ(contents(top / "outside" / "kept"), "kept");
            }
            removeGuestRoot(top);
        }
    }
}

// A body that names a path in neither form is refused with a sentence that says which forms there are.
TEST(AgentPathForms, AnythingElseIsRefusedWithTheFormsThereAre) {
    QTemporaryDir scratch;
    AgentInProcess agent(fs::path(scratch.path().toStdString()) / "root");
    for (const nlohmann::json& path : {nlohmann::json(7), nlohmann::json{{"bytes", "not base64!"}},
                                       nlohmann::json{{"bytes", "YQ=="}, {"more", 1}}}) {
        SCOPED_TRACE(path.dump());
        const AgentAnswer answer = agent.post("/api/v1/fs/delete", {{"path", path}});
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body,
                  R"({"error":"The member \"path\" must be a path: a string or {\"bytes\": base64}."})");
    }
}

}  // namespace
}  // namespace pelko::guest::testing
