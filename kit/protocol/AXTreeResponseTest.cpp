/*
 * Checks how frames, nodes and whole tree replies pass between JSON and their structs, and where
 * nesting is cut off. Tables of input and expected output cover the field rules, including lists
 * of replies. Two helpers then build deep trees, one as body text for WireCoding::decodeBody and
 * one as a ready JSON value for AXNode::decode, so that each entry point meets the limit by
 * itself. The last test approaches the limit from the writing side.
 */
#include "kit/protocol/AXTreeResponse.h"

#include "kit/protocol/WireCodingTestSupport.h"

#include <string>

using namespace pelko::kit;
using pelko::kit::testing::expectDecodingError;
using pelko::kit::testing::expectWireRows;

TEST(AXTreeResponse, DecodesAndEncodesByItsTable) {
    // Each row pairs an input with the JSON expected after decoding and encoding it; nullptr marks
    // an input that must be refused. Whole numbers come back as 1.0 because the fields are
    // doubles.
    expectWireRows<AXFrame>({
        {R"({"x":1,"y":2.5,"width":100,"height":50.25})",
         R"({"x":1.0,"y":2.5,"width":100.0,"height":50.25})"},
        {R"({"x":1,"y":2,"width":3})", nullptr},
        {R"({"x":1,"y":2,"width":3,"height":null})", nullptr},
        {R"({"x":1,"y":2,"width":3,"height":"4"})", nullptr},
        {R"({"x":1,"y":2,"width":3,"h":4})", nullptr},
    });
    // Null fields vanish on output and the unknown "identifier" is dropped. An empty object is a
    // valid child but null is not, and an incomplete frame two generations down refuses the entire
    // tree.
    expectWireRows<AXNode>({
        {R"({})", R"({})"},
        {R"({"role":null,"title":null,"label":null,"value":null,"frame":null,"children":null})", R"({})"},
        {R"({"children":[]})", R"({"children":[]})"},
        {R"({"role":"AXButton","title":"OK","label":"Confirm","value":"1","identifier":"x",
             "frame":{"x":0,"y":0,"width":10,"height":10},"children":[{"role":"AXStaticText"},{}]})",
         R"({"role":"AXButton","title":"OK","label":"Confirm","value":"1",
             "frame":{"x":0.0,"y":0.0,"width":10.0,"height":10.0},"children":[{"role":"AXStaticText"},{}]})"},
        {R"({"children":[{"children":[{"frame":{"x":0,"y":0,"width":1}}]}]})", nullptr},
        {R"({"children":[null]})", nullptr},
        {R"({"children":{}})", nullptr},
        {R"({"value":3})", nullptr},
        {R"({"frame":[0,0,1,1]})", nullptr},
        {R"([])", nullptr},
    });
    // The number 2147483648 is one above the signed 32-bit maximum, so it is refused rather than
    // wrapped. A null "pid" is accepted and then left out.
    expectWireRows<AXTreeResponse>({
        {R"({"app":"Finder","bundleId":"com.apple.finder"})",
         R"({"app":"Finder","bundleId":"com.apple.finder"})"},
        {R"({"app":"Finder","bundleId":"com.apple.finder","pid":42,"window":"Home",
             "frame":{"x":0,"y":25,"width":800,"height":600},"tree":{"role":"AXWindow","children":[]}})",
         R"({"app":"Finder","bundleId":"com.apple.finder","pid":42,"window":"Home",
             "frame":{"x":0.0,"y":25.0,"width":800.0,"height":600.0},"tree":{"role":"AXWindow","children":[]}})"},
        {R"({"app":"A","bundleId":"b","pid":null,"window":null,"frame":null,"tree":null})",
         R"({"app":"A","bundleId":"b"})"},
        {R"({"app":"A"})", nullptr},
        {R"({"bundleId":"b"})", nullptr},
        {R"({"app":null,"bundleId":"b"})", nullptr},
        {R"({"app":"A","bundleId":"b","pid":2147483648})", nullptr},
        {R"({"app":"A","bundleId":"b","pid":"42"})", nullptr},
        {R"({"app":"A","bundleId":"b","tree":{"frame":{"x":0,"y":0,"width":1}}})", nullptr},
        {R"({"app":"A","bundleId":"b","tree":{"children":[{"frame":{"x":0,"y":0,"width":1}}]}})", nullptr},
        {R"([{"app":"A","bundleId":"b"}])", nullptr},
    });
    // A multi target is answered with an array of trees.
    expectWireRows<std::vector<AXTreeResponse>>({
        {R"([])", R"([])"},
        {R"([{"app":"A","bundleId":"a","pid":1},{"app":"B","bundleId":"b"}])",
         R"([{"app":"A","bundleId":"a","pid":1},{"app":"B","bundleId":"b"}])"},
        {R"([{"app":"A","bundleId":"a"},{"app":"B"}])", nullptr},
        {R"({"app":"A","bundleId":"a"})", nullptr},
    });
}

namespace {

// A tree reply whose root node has `levels` generations of single children below it.
std::string nestedTreeBody(int levels) {
    // Opens every generation first, places an empty innermost node, then closes them in reverse.
    // With levels = 1 the tree is {"role":"AXGroup","children":[{}]}; with 0 it is just {}.
    std::string body = R"({"app":"A","bundleId":"b","tree":)";
    for (int i = 0; i < levels; ++i)
        body += R"({"role":"AXGroup","children":[)";
    body += "{}";
    for (int i = 0; i < levels; ++i)
        body += "]}";
    return body + "}";
}

// A node chain built without recursion, `levels` generations deep.
nlohmann::json nestedNodeJSON(int levels) {
    nlohmann::json root = nlohmann::json::object();
    nlohmann::json* node = &root;
    for (int i = 0; i < levels; ++i) {
        (*node)["children"] = nlohmann::json::array({nlohmann::json::object()});
        // Steps into the child just added. The pointer stays valid because later rounds change
        // only what lies below it, never the array that holds it.
        node = &(*node)["children"][0];
    }
    return root;
}

}  // namespace

TEST(AXTreeResponse, DeepTreesAreRefusedRatherThanRecursedInto) {
    // The body's top object and the root node take two levels, each generation two more.
    const auto deepest = WireCoding::decodeBody<AXTreeResponse>(nestedTreeBody(255));
    // Follows the first child down and counts the steps. The innermost node has no children and
    // ends the walk, so the count equals the number of generations requested and shows that
    // nothing was cut off silently.
    int generations = 0;
    for (const AXNode* node = &*deepest.tree; node->children && !node->children->empty();
         node = &node->children->front())
        ++generations;
    EXPECT_EQ(generations, 255);
    EXPECT_NO_THROW(WireCoding::encodeBody(deepest));

    // One generation more is refused: in a body, generation n sits at level 2 + 2n, so 255 reaches
    // 512 and 256 would need 514.
    expectDecodingError([] { WireCoding::decodeBody<AXTreeResponse>(nestedTreeBody(256)); });
    expectDecodingError([] { WireCoding::decodeBody<AXTreeResponse>(nestedTreeBody(100000)); });
    // JSON that never passed through the bounded reader is bounded by the node decoder itself.
    EXPECT_NO_THROW(AXNode::decode(nestedNodeJSON(255)));
    // Without the enclosing reply object a node of generation n sits at level 1 + 2n, giving 511
    // for the accepted chain and 513 for this one.
    expectDecodingError([] { AXNode::decode(nestedNodeJSON(256)); });
    expectDecodingError([] { AXNode::decode(nestedNodeJSON(100000)); });
}

TEST(AXTreeResponse, RefusesToWriteATreeItCouldNotReadBack) {
    AXNode root;
    AXNode* node = &root;
    // Builds the chain in place and without recursion. The last generation would be at level 1 + 2
    // * 300 = 601, beyond the depth that decoding already refuses.
    for (int i = 0; i < 300; ++i) {
        node->children = std::vector<AXNode>(1);
        node = &node->children->front();
    }
    try {
        root.encode();
        // Reached only when encode returns normally; without it a missing exception would let the
        // test pass.
        ADD_FAILURE() << "encoding succeeded";
    } catch (const PelkoClientError& error) {
        // The same exception type also reports decoding failures, so the kind has to be compared
        // as well.
        EXPECT_EQ(error.kind(), PelkoClientError::Kind::encodingError);
    }
}
