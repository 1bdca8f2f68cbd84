/*
 * Pins down the JSON form of batch requests by decoding texts and encoding the results again. Each
 * table row pairs an input with the JSON expected back, or with nullptr where decoding must fail.
 * The tables go from single steps and options up to the whole request, and a last test reads the
 * decoded members directly.
 */
#include "kit/protocol/BatchRequest.h"

#include "kit/protocol/WireCodingTestSupport.h"

using namespace pelko::kit;
using pelko::kit::testing::expectWireRows;

TEST(BatchRequest, DecodesAndEncodesByItsTable) {
    // Whole numbers are accepted for floating-point fields and come back as such: "x":10 becomes
    // 10.0. Integer fields are stricter: 1.5 is refused, and so is 9223372036854775808, one more
    // than the largest 64-bit signed value, which the long row carries through intact as its rate.
    expectWireRows<BatchAction>({
        {R"({"type":"click"})", R"({"type":"click"})"},
        {R"({"type":"click","wait":true,"deltaX":1,"deltaY":2})", R"({"type":"click"})"},
        {R"({"type":"click","label":null})", R"({"type":"click"})"},
        {R"({"type":"click","x":10,"y":20.5,"endX":-1,"endY":0,"threshold":1})",
         R"({"type":"click","x":10.0,"y":20.5,"endX":-1.0,"endY":0.0,"threshold":1.0})"},
        {R"({"type":"all","bundleId":"b","label":"l","role":"r","button":"left","text":"t","keys":["a","b"],
             "modifiers":[],"rate":9223372036854775807,"value":"v","action":"press","path":["File","New"],
             "ms":250,"full":false,"command":"/bin/ls","args":["-l"],"timeout":30,"app":"Finder",
             "timeoutMs":1000})",
         R"({"type":"all","bundleId":"b","label":"l","role":"r","button":"left","text":"t","keys":["a","b"],
             "modifiers":[],"rate":9223372036854775807,"value":"v","action":"press","path":["File","New"],
             "ms":250,"full":false,"command":"/bin/ls","args":["-l"],"timeout":30,"app":"Finder",
             "timeoutMs":1000})"},
        {R"({"label":"OK"})", nullptr},
        {R"({"type":null})", nullptr},
        {R"({"type":"wait","full":1})", nullptr},
        {R"({"type":"wait","ms":1.5})", nullptr},
        {R"({"type":"type","rate":2.5})", nullptr},
        {R"({"type":"exec","timeout":0.5})", nullptr},
        {R"({"type":"wait","timeoutMs":100.25})", nullptr},
        {R"({"type":"wait","ms":9223372036854775808})", nullptr},
        {R"({"type":"wait","ms":"5"})", nullptr},
        {R"({"type":"click","x":"1"})", nullptr},
        {R"({"type":"click","x":true})", nullptr},
        {R"({"type":"keys","keys":["a",null]})", nullptr},
        {R"({"type":"keys","keys":"a"})", nullptr},
    });
    // Since no option is required, the failures here come only from wrong types, including an
    // array in place of the object.
    expectWireRows<BatchOptions>({
        {R"({})", R"({})"},
        {R"({"stabilityTimeoutMs":500,"stabilityThreshold":0.5,"screenshotScale":1,"maxBatchTimeoutMs":60000})",
         R"({"stabilityTimeoutMs":500,"stabilityThreshold":0.5,"screenshotScale":1.0,"maxBatchTimeoutMs":60000})"},
        {R"({"stabilityTimeoutMs":null})", R"({})"},
        {R"({"stabilityTimeoutMs":0.5})", nullptr},
        {R"({"screenshotScale":"1"})", nullptr},
        {R"([])", nullptr},
    });
    // The rules for steps and options apply inside a request too: the nested "wait" and the outer
    // "id" are dropped, and one step without a type fails everything.
    expectWireRows<BatchRequest>({
        {R"({"actions":[]})", R"({"actions":[]})"},
        {R"({"actions":[],"options":null})", R"({"actions":[]})"},
        {R"({"actions":[],"options":{}})", R"({"actions":[],"options":{}})"},
        {R"({"actions":[{"type":"click","x":1,"wait":true},{"type":"wait","ms":100}],"id":"x"})",
         R"({"actions":[{"type":"click","x":1.0},{"type":"wait","ms":100}]})"},
        {R"({"options":{}})", nullptr},
        {R"({"actions":null})", nullptr},
        {R"({"actions":[{"type":"click"},{"x":1}]})", nullptr},
        {R"({"actions":[{"type":"click"}],"options":{"maxBatchTimeoutMs":true}})", nullptr},
        {R"({"actions":[{"type":"click"}],"options":[]})", nullptr},
        {R"({"actions":{"type":"click"}})", nullptr},
    });
}

TEST(BatchRequest, KeepsTheStepsInOrder) {
    const auto request = WireCoding::decodeBody<BatchRequest>(
        R"({"actions":[{"type":"launch","bundleId":"com.apple.Notes"},{"type":"type","text":"hi","rate":5}]})");
    // Stops the test here if the size is wrong, because the lines below index both steps.
    ASSERT_EQ(request.actions.size(), 2u);
    EXPECT_EQ(request.actions[0].type, "launch");
    // Comparing an optional with a plain value also fails when it is empty, so this checks
    // presence as well.
    EXPECT_EQ(request.actions[0].bundleId, "com.apple.Notes");
    EXPECT_EQ(request.actions[1].text, "hi");
    EXPECT_EQ(request.actions[1].rate, 5);
    EXPECT_FALSE(request.options);
}
