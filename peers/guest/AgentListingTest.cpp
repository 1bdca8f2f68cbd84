// The agent's folder listing over names of every kind of bytes: a name that is not UTF-8 is listed
// with its exact bytes, never failing the whole listing; and a request without a body is never
// told its body is at fault.
#include "kit/protocol/FSListResponse.h"
#include "kit/protocol/WireCoding.h"
#include "peers/guest/AgentInProcessTestSupport.h"
#include "platform/files/DescriptorIO.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::guest::testing {
namespace {

AgentAnswer get(AgentInProcess& agent, const std::string& target) {
    return agent.exchange(
        [&](int fd) { platform::DescriptorIO::writeAll(fd, "GET " + target + " HTTP/1.1\r\n\r\n"); });
}

std::string base64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

struct NameRow {
    const char* what;
    std::string name;
    bool isUTF8;
};

const NameRow nameRows[] = {
    {"plain", "notes.txt", true},
    {"accented", "caf\xc3\xa9.txt", true},
    {"emoji", "\xf0\x9f\x93\x81 folder", true},
    {"control character", "a\x01z", true},
    {"Latin-1 byte", "caf\xe9.txt", false},
    {"lone continuation byte", "\x80start", false},
    {"cut sequence at the end", "end\xe2\x82", false},
    {"overlong slash", "\xc0\xaf", false},
    {"surrogate half", "\xed\xa0\x80", false},
    {"byte FF", "\xff\xfe", false},
};

// The whole table in one folder, as a guest folder holds them: one bad name must not hide the rest.
TEST(AgentListing, ListsEveryNameWithItsExactBytes) {
    QTemporaryDir scratch;
    AgentInProcess agent(fs::path(scratch.path().toStdString()) / "root");
    const fs::path folder = agent.home() / "names";
    fs::create_directory(folder);
    for (const auto& row : nameRows)
        std::ofstream(folder / row.name) << row.what;

    const AgentAnswer answer = get(agent, "/api/v1/fs?path=~/names");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = nlohmann::json::parse(answer.body);
    const auto listing = kit::WireCoding::decodeBody<kit::FSListResponse>(answer.body);
    ASSERT_EQ(listing.entries.size(), std::size(nameRows));
    for (const auto& row : nameRows) {
        SCOPED_TRACE(row.what);
        const auto entry = std::find_if(listing.entries.begin(), listing.entries.end(),
                                        [&](const kit::FSEntry& e) { return e.name == row.name; });
        ASSERT_NE(entry, listing.entries.end());
        EXPECT_EQ(entry->size, static_cast<std::int64_t>(std::string(row.what).size()));
        const nlohmann::json expected =
            row.isUTF8 ? nlohmann::json(row.name) : nlohmann::json{{"bytes", base64(row.name)}};
        const auto& listed = body.at("entries").at(std::size_t(entry - listing.entries.begin())).at("name");
        EXPECT_EQ(listed, expected);
    }
}

// A GET has no body to be at fault: one whose reply cannot be put in JSON (a queued path that is
// not UTF-8) is the agent's failure, and says so.
TEST(AgentListing, AGetIsNeverToldItsBodyIsAtFault) {
    QTemporaryDir scratch;
    AgentInProcess agent(fs::path(scratch.path().toStdString()) / "root");
    agent.guest().queueFile("/Users/user/Downloads/caf\xe9.txt");
    const AgentAnswer answer = get(agent, "/api/v1/files");
    EXPECT_EQ(answer.status, 500) << answer.body;
    const auto error = nlohmann::json::parse(answer.body).at("error").get<std::string>();
    EXPECT_EQ(error.find("body"), std::string::npos) << error;
}

}  // namespace
}  // namespace pelko::guest::testing
