/*
 * Pins the JSON form of the batch records with tables of text. A row gives an input and the text
 * expected after decoding and encoding it again; nullptr in the second place means the input must
 * be refused. The tables go from the innermost record outwards to the whole response. A second
 * test covers values that JSON text cannot spell, so it builds the record directly.
 */
#include "kit/protocol/BatchResponse.h"

#include "kit/protocol/WireCodingTestSupport.h"

#include <limits>

using namespace pelko::kit;
using pelko::kit::testing::expectWireRows;

TEST(BatchResponse, DecodesAndEncodesByItsTable) {
    // Coordinates may be negative, as y -2 shows. The long keys "width" and "height" do not stand
    // in for "w" and "h", and 1.5 is refused rather than rounded.
    expectWireRows<BatchElementFrame>({
        {R"({"x":1,"y":-2,"w":30,"h":40})", R"({"x":1,"y":-2,"w":30,"h":40})"},
        {R"({"x":1,"y":2,"width":30,"height":40})", nullptr},
        {R"({"x":1,"y":2,"w":30})", nullptr},
        {R"({"x":1.5,"y":2,"w":30,"h":40})", nullptr},
    });
    // Optional means a member may be missing, not that it may have the wrong type: a null title is
    // dropped on output, but a changeAge of 0.5 fails the whole element. The unknown key "focused"
    // is ignored, and the text "1" does not pass for an id.
    expectWireRows<BatchElement>({
        {R"({"id":1,"role":"AXButton","frame":{"x":0,"y":0,"w":1,"h":1}})",
         R"({"id":1,"role":"AXButton","frame":{"x":0,"y":0,"w":1,"h":1}})"},
        {R"({"id":2,"role":"AXTextField","label":"Name","title":null,"value":"v",
             "frame":{"x":0,"y":0,"w":1,"h":1},"changeAge":3,"focused":true})",
         R"({"id":2,"role":"AXTextField","label":"Name","value":"v",
             "frame":{"x":0,"y":0,"w":1,"h":1},"changeAge":3})"},
        {R"({"id":1,"role":"AXButton"})", nullptr},
        {R"({"id":1,"role":"AXButton","frame":null})", nullptr},
        {R"({"id":"1","role":"AXButton","frame":{"x":0,"y":0,"w":1,"h":1}})", nullptr},
        {R"({"id":1,"role":"AXButton","frame":{"x":0,"y":0,"w":1,"h":1},"changeAge":0.5})", nullptr},
    });
    // The scale is a double, so an input of 2 is written as 2.0. A window frame may be left out,
    // but once present it must be complete, so {} is refused.
    expectWireRows<BatchDisplayInfo>({
        {R"({"screenshotWidth":1440,"screenshotHeight":900,"backingScaleFactor":2})",
         R"({"screenshotWidth":1440,"screenshotHeight":900,"backingScaleFactor":2.0})"},
        {R"({"screenshotWidth":1440,"screenshotHeight":900,"backingScaleFactor":2,
             "windowFrame":{"x":0,"y":0,"w":1440,"h":900}})",
         R"({"screenshotWidth":1440,"screenshotHeight":900,"backingScaleFactor":2.0,
             "windowFrame":{"x":0,"y":0,"w":1440,"h":900}})"},
        {R"({"screenshotWidth":1440,"screenshotHeight":900})", nullptr},
        {R"({"screenshotWidth":1440,"screenshotHeight":900,"backingScaleFactor":2,"windowFrame":{}})",
         nullptr},
    });
    // A success of 1 is not taken for true, and false is not taken for a missing error text.
    expectWireRows<BatchStepResult>({
        {R"({"index":0,"type":"click","success":true,"durationMs":12})",
         R"({"index":0,"type":"click","success":true,"durationMs":12})"},
        {R"({"index":1,"type":"click","success":false,"durationMs":3,"heuristic":"label","error":"not found",
             "screenshot":"iVBOR"})",
         R"({"index":1,"type":"click","success":false,"durationMs":3,"heuristic":"label","error":"not found",
             "screenshot":"iVBOR"})"},
        {R"({"index":0,"type":"click","success":1,"durationMs":12})", nullptr},
        {R"({"index":0,"type":"click","success":true})", nullptr},
        {R"({"index":0,"type":"click","success":true,"durationMs":12,"error":false})", nullptr},
    });
    // Null elements and display read as absent and are left out of the output. Steps may be empty
    // but not missing, and one element without a frame fails the whole response.
    expectWireRows<BatchResponse>({
        {R"({"success":true,"stepsCompleted":0,"stepsTotal":0,"steps":[]})",
         R"({"success":true,"stepsCompleted":0,"stepsTotal":0,"steps":[]})"},
        {R"({"success":false,"stepsCompleted":1,"stepsTotal":2,
             "steps":[{"index":0,"type":"click","success":true,"durationMs":5}],"screenshot":"abc",
             "elements":[{"id":7,"role":"AXButton","frame":{"x":1,"y":2,"w":3,"h":4}}],
             "display":{"screenshotWidth":800,"screenshotHeight":600,"backingScaleFactor":1.5}})",
         R"({"success":false,"stepsCompleted":1,"stepsTotal":2,
             "steps":[{"index":0,"type":"click","success":true,"durationMs":5}],"screenshot":"abc",
             "elements":[{"id":7,"role":"AXButton","frame":{"x":1,"y":2,"w":3,"h":4}}],
             "display":{"screenshotWidth":800,"screenshotHeight":600,"backingScaleFactor":1.5}})"},
        {R"({"success":true,"stepsCompleted":0,"stepsTotal":0,"steps":[],"elements":null,"display":null})",
         R"({"success":true,"stepsCompleted":0,"stepsTotal":0,"steps":[]})"},
        {R"({"success":true,"stepsCompleted":0,"stepsTotal":0})", nullptr},
        {R"({"success":true,"stepsCompleted":0,"stepsTotal":0,"steps":[],"elements":[{"id":1,"role":"r"}]})",
         nullptr},
        {R"({"success":"yes","stepsCompleted":0,"stepsTotal":0,"steps":[]})", nullptr},
    });
}

TEST(BatchResponse, RefusesToWriteANonFiniteNumber) {
    // JSON has no spelling for infinity or NaN, and the library would print either as null, so
    // encoding has to throw instead.
    for (const double bad :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        const BatchDisplayInfo display{800, 600, std::nullopt, bad};
        try {
            display.encode();
            // Reached only when nothing was thrown; the failure is not fatal, so NaN is still
            // tried after infinity.
            ADD_FAILURE() << "encoding succeeded";
        } catch (const PelkoClientError& error) {
            EXPECT_EQ(error.kind(), PelkoClientError::Kind::encodingError);
        }
    }
}
