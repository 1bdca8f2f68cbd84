// The single-member replies: the stored path, the file queue, pending web addresses and log lines.

#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/FileReceiveResponse.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/URLListResponse.h"

#include "kit/protocol/WireCodingTestSupport.h"

using namespace pelko::kit;
using pelko::kit::testing::expectWireRows;

TEST(FileListResponse, DecodesAndEncodesByItsTable) {
    // The path member is required but may be empty, and "size" is ignored. Bytes that spell valid
    // text come back as plain text, here "/a", while a bare string outside an object is refused.
    expectWireRows<FileReceiveResponse>({
        {R"({"path":"/Users/me/Desktop/a.txt","size":3})", R"({"path":"/Users/me/Desktop/a.txt"})"},
        {R"({"path":""})", R"({"path":""})"},
        {R"({"path":{"bytes":"L2Ev/w=="}})", R"({"path":{"bytes":"L2Ev/w=="}})"},
        {R"({"path":{"bytes":"L2E="}})", R"({"path":"/a"})"},
        {R"({"path":{"bytes":"not base64!"}})", nullptr},
        {R"({"path":null})", nullptr},
        {R"({"path":1})", nullptr},
        {R"("/a")", nullptr},
    });
    // One null or number among the files fails the whole list rather than being skipped, and a
    // lone string is not taken for a list of one.
    expectWireRows<FileListResponse>({
        {R"({"files":[]})", R"({"files":[]})"},
        {R"({"files":["/tmp/a","/tmp/b"]})", R"({"files":["/tmp/a","/tmp/b"]})"},
        {R"({"files":["/tmp/a",null]})", nullptr},
        {R"({"files":["/tmp/a",1]})", nullptr},
        {R"({"files":"/tmp/a"})", nullptr},
        {R"({})", nullptr},
    });
    // The key must be "urls"; an object with "url" counts as missing it and is refused.
    expectWireRows<URLListResponse>({
        {R"({"urls":["https://example.org/"]})", R"({"urls":["https://example.org/"]})"},
        {R"({"urls":[]})", R"({"urls":[]})"},
        {R"({"urls":[[]]})", nullptr},
        {R"({"url":[]})", nullptr},
    });
    // An empty list is a valid reply, but null is not, and neither is an array in place of the
    // object.
    expectWireRows<LogListResponse>({
        {R"({"logs":["started","ready"]})", R"({"logs":["started","ready"]})"},
        {R"({"logs":[]})", R"({"logs":[]})"},
        {R"({"logs":null})", nullptr},
        {R"({"logs":[true]})", nullptr},
        {R"([])", nullptr},
    });
}
