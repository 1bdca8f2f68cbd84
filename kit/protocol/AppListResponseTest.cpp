/*
 * Checks the application list's JSON rules through tables of input and expected output, first for
 * a single entry and then for the list around it. Since a table row compares JSON with JSON, a
 * separate test decodes one list and compares the resulting struct.
 */
#include "kit/protocol/AppListResponse.h"

#include "kit/protocol/WireCodingTestSupport.h"

using namespace pelko::kit;
using pelko::kit::testing::expectWireRows;

TEST(AppListResponse, DecodesAndEncodesByItsTable) {
    // A nullptr output means the input must be refused. The process number is tried at both ends
    // of the signed 32-bit range and one step beyond each. Types are not converted: 1.5, "1" and
    // true are no integers, and 1 is no boolean.
    expectWireRows<AppInfo>({
        {R"({"name":"Finder","bundleId":"com.apple.finder","pid":301,"isActive":true})",
         R"({"name":"Finder","bundleId":"com.apple.finder","pid":301,"isActive":true})"},
        {R"({"name":"A","bundleId":"b","pid":-1,"isActive":false,"extra":[1,2]})",
         R"({"name":"A","bundleId":"b","pid":-1,"isActive":false})"},
        {R"({"name":"A","bundleId":"b","pid":2147483647,"isActive":false})",
         R"({"name":"A","bundleId":"b","pid":2147483647,"isActive":false})"},
        {R"({"name":"A","bundleId":"b","pid":-2147483648,"isActive":false})",
         R"({"name":"A","bundleId":"b","pid":-2147483648,"isActive":false})"},
        {R"({"name":"A","bundleId":"b","pid":2147483648,"isActive":false})", nullptr},
        {R"({"name":"A","bundleId":"b","pid":-2147483649,"isActive":false})", nullptr},
        {R"({"name":"A","bundleId":"b","pid":1.5,"isActive":false})", nullptr},
        {R"({"name":"A","bundleId":"b","pid":"1","isActive":false})", nullptr},
        {R"({"name":"A","bundleId":"b","pid":true,"isActive":false})", nullptr},
        {R"({"name":"A","bundleId":"b","pid":1,"isActive":1})", nullptr},
        {R"({"name":"A","bundleId":"b","pid":1,"isActive":"true"})", nullptr},
        {R"({"name":"A","bundleId":null,"pid":1,"isActive":true})", nullptr},
        {R"({"name":"A","pid":1,"isActive":true})", nullptr},
        {R"({"name":7,"bundleId":"b","pid":1,"isActive":true})", nullptr},
    });
    // The array must sit under "apps", not at the top level. One incomplete entry refuses the list
    // even when the entry before it is good.
    expectWireRows<AppListResponse>({
        {R"({"apps":[]})", R"({"apps":[]})"},
        {R"({"apps":[{"name":"A","bundleId":"b","pid":1,"isActive":true}],"count":1})",
         R"({"apps":[{"name":"A","bundleId":"b","pid":1,"isActive":true}]})"},
        {R"([{"name":"A","bundleId":"b","pid":1,"isActive":true}])", nullptr},
        {R"({})", nullptr},
        {R"({"apps":null})", nullptr},
        {R"({"apps":[null]})", nullptr},
        {R"({"apps":[{"name":"A","bundleId":"b","pid":1,"isActive":true},{"name":"B"}]})", nullptr},
        {R"({"apps":{}})", nullptr},
        {R"(not json)", nullptr},
    });
}

TEST(AppListResponse, KeepsTheFieldsItDecoded) {
    const auto list = WireCoding::decodeBody<AppListResponse>(
        R"({"apps":[{"name":"Safari","bundleId":"com.apple.Safari","pid":-1,"isActive":true}]})");
    // The inner braces build the vector and its one entry. The parentheses keep the macro from
    // splitting the expected value at its commas.
    EXPECT_EQ(list, (AppListResponse{{AppInfo{"Safari", "com.apple.Safari", -1, true}}}));
}
