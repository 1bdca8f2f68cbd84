// A command reaches its program as C strings: a NUL in the command or in any of its arguments,
// through an exec or a batch's step, is refused with a sentence naming which, never cut short.
#include "peers/guest/GuestProcessTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelko::guest::testing {
namespace {

struct NULRow {
    const char* name;
    const char* target;
    // JSON, so "\u0000" is a NUL inside a string.
    const char* body;
    int status;
    // The reply's "error" for a refused exec; the failed step's for a batch.
    std::optional<std::string> error;
    // The output of a command that ran.
    std::optional<std::string> stdout;
};

void PrintTo(const NULRow& row, std::ostream* out) {
    *out << row.name;
}

const NULRow nulRows[] = {
    {"CommandHoldingNUL", "/api/v1/exec", R"({"command":"echo a\u0000b"})", 400,
     "The command holds a NUL character.", std::nullopt},
    {"ArgumentHoldingNUL", "/api/v1/exec", R"({"command":"printf","args":["%s|","a\u0000b"]})", 400,
     "Argument 2 of the command holds a NUL character.", std::nullopt},
    {"FirstArgumentHoldingNUL", "/api/v1/exec", R"({"command":"echo","args":["\u0000","x"]})", 400,
     "Argument 1 of the command holds a NUL character.", std::nullopt},
    {"FineArguments", "/api/v1/exec", R"({"command":"printf","args":["%s|","a b","\\0","é"]})", 200,
     std::nullopt, "a b|\\0|é|"},
    {"BatchStepArgumentHoldingNUL", "/api/v1/batch",
     R"({"actions":[{"type":"exec","command":"printf","args":["%s","a\u0000b"]}]})", 200,
     "Argument 2 of the command holds a NUL character.", std::nullopt},
    {"BatchStepCommandHoldingNUL", "/api/v1/batch", R"({"actions":[{"type":"exec","command":"true\u0000"}]})",
     200, "The command holds a NUL character.", std::nullopt},
    {"BatchStepFineArguments", "/api/v1/batch",
     R"({"actions":[{"type":"exec","command":"test","args":["a b","=","a b"]}]})", 200, std::nullopt,
     std::nullopt},
};

class CommandNULTest : public ::testing::TestWithParam<NULRow> {
protected:
    static void SetUpTestSuite() {
        s_guest = new GuestProcess;
        ASSERT_TRUE(s_guest->start());
    }
    static void TearDownTestSuite() {
        s_guest->kill();
        EXPECT_FALSE(programRunsWith(s_guest->runtime()));
        delete s_guest;
        s_guest = nullptr;
    }
    static GuestProcess* s_guest;
};

GuestProcess* CommandNULTest::s_guest = nullptr;

TEST_P(CommandNULTest, IsRefusedOrRunsWhole) {
    const NULRow& row = GetParam();
    const nlohmann::json reply = s_guest->json("POST", row.target, nlohmann::json::parse(row.body));
    ASSERT_EQ(reply.at("status"), row.status) << reply.dump();
    const nlohmann::json& body = reply.at("body");
    if (std::string(row.target) == "/api/v1/batch") {
        ASSERT_EQ(body.at("steps").size(), 1u) << body.dump();
        const nlohmann::json& step = body.at("steps").at(0);
        EXPECT_EQ(step.at("success"), !row.error) << step.dump();
        if (row.error) {
            EXPECT_EQ(step.value("error", ""), *row.error);
        }
        return;
    }
    if (row.error) {
        EXPECT_EQ(body.value("error", ""), *row.error);
    }
    if (row.stdout) {
        EXPECT_EQ(body.at("exitCode"), 0);
        EXPECT_EQ(body.at("stdout"), *row.stdout);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandNULTest, ::testing::ValuesIn(nulRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::guest::testing
