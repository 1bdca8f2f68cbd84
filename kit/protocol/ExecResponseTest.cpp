/*
 * Pins the JSON form of a command's outcome with rows of input and expected output, where nullptr
 * marks input that must be refused.
 */
#include "kit/protocol/ExecResponse.h"

#include "kit/protocol/WireCodingTestSupport.h"

using namespace pelko::kit;
using pelko::kit::testing::expectWireRows;

TEST(ExecResponse, DecodesAndEncodesByItsTable) {
    // A whole 3.0 is accepted and written as 3. The value 4294967296 is 2^32, which would wrap to
    // 0 in 32 bits and look like success, so it must be refused.
    expectWireRows<ExecResponse>({
        {R"({"exitCode":0,"stdout":"hi\n","stderr":""})", R"({"exitCode":0,"stdout":"hi\n","stderr":""})"},
        {R"({"exitCode":-15,"stdout":"","stderr":"killed","durationMs":4})",
         R"({"exitCode":-15,"stdout":"","stderr":"killed"})"},
        {R"({"exitCode":3.0,"stdout":"","stderr":""})", R"({"exitCode":3,"stdout":"","stderr":""})"},
        {R"({"exitCode":0,"stdout":null,"stderr":""})", nullptr},
        {R"({"exitCode":0,"stderr":""})", nullptr},
        {R"({"exitCode":4294967296,"stdout":"","stderr":""})", nullptr},
        {R"({"exitCode":false,"stdout":"","stderr":""})", nullptr},
        {R"({"exitCode":0,"stdout":["a"],"stderr":""})", nullptr},
    });
}
