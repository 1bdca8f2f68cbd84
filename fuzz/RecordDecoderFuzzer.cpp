// Feeds untrusted bytes to every wire-record decoder and the target parser: decoding may refuse,
// but never crash, and whatever decodes must encode and decode back to the same record.
//
// An input starting with byte 0x01 is expanded first: the next byte times 8 copies of the text
// before the first '|', then as many of the text after it, so that short inputs reach deep nesting.

#include "kit/protocol/AXTarget.h"
#include "kit/protocol/AXTreeResponse.h"
#include "kit/protocol/AppListResponse.h"
#include "kit/protocol/BatchRequest.h"
#include "kit/protocol/BatchResponse.h"
#include "kit/protocol/ClipboardGetResponse.h"
#include "kit/protocol/ExecResponse.h"
#include "kit/protocol/FSListResponse.h"
#include "kit/protocol/FileListResponse.h"
#include "kit/protocol/FileReceiveResponse.h"
#include "kit/protocol/LogListResponse.h"
#include "kit/protocol/URLListResponse.h"
#include "kit/protocol/WireCoding.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace pelko::kit;

namespace {

// Aborting is what makes the fuzzing engine record the current input as a crash, so a broken rule
// is reported just as a memory error would be.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "RecordDecoderFuzzer: %s\n", what);
    std::abort();
}

// Input without the 0x01 prefix, or shorter than two bytes, passes through unchanged. For example,
// the bytes 0x01 0x02 followed by "[|]" become 16 "[" and then 16 "]".
std::string expand(std::string_view input) {
    if (input.size() < 2 || input[0] != '\x01')
        return std::string(input);
    // The cast keeps bytes from 0x80 up from turning negative where char is signed. The count
    // therefore runs from 0, which gives an empty body, to 255 * 8 = 2040.
    const std::size_t copies = static_cast<unsigned char>(input[1]) * 8u;
    const std::string_view pattern = input.substr(2);
    const auto bar = pattern.find('|');
    const std::string_view open = pattern.substr(0, bar);
    // Without a bar, open is the whole pattern and close must be empty: npos + 1 wraps to 0, so an
    // unguarded substr would repeat the whole pattern as close too.
    const std::string_view close =
        bar == std::string_view::npos ? std::string_view() : pattern.substr(bar + 1);
    std::string body;
    body.reserve((open.size() + close.size()) * copies);
    for (std::size_t i = 0; i < copies; ++i)
        body += open;
    for (std::size_t i = 0; i < copies; ++i)
        body += close;
    return body;
}

// Decoding and the round trip sit in separate try blocks because the same exception means
// different things: a decodingError on the raw input is a valid refusal, but on bytes the encoder
// itself wrote it is a failure.
template <typename T>
void decodeAndRoundTrip(std::string_view body) {
    T record;
    try {
        record = WireCoding::decodeBody<T>(body);
    } catch (const PelkoClientError& error) {
        if (error.kind() != PelkoClientError::Kind::decodingError)
            fail("decoding failed with an error other than decodingError");
        return;
    }
    try {
        // Records are compared, not bytes, so the encoder may write the input differently as long
        // as it decodes to an equal record.
        if (!(WireCoding::decodeBody<T>(WireCoding::encodeBody(record)) == record))
            fail("a decoded record changed through encoding");
    } catch (const PelkoClientError&) {
        fail("a decoded record could not be encoded and decoded again");
    }
}

}  // namespace

// Every decoder gets the same expanded body, and a refusal by one does not keep the later ones
// from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body = expand(std::string_view(reinterpret_cast<const char*>(data), size));

    decodeAndRoundTrip<AppInfo>(body);
    decodeAndRoundTrip<AppListResponse>(body);
    decodeAndRoundTrip<FSEntry>(body);
    decodeAndRoundTrip<FSListResponse>(body);
    decodeAndRoundTrip<FileReceiveResponse>(body);
    decodeAndRoundTrip<FileListResponse>(body);
    decodeAndRoundTrip<URLListResponse>(body);
    decodeAndRoundTrip<LogListResponse>(body);
    decodeAndRoundTrip<ExecResponse>(body);
    decodeAndRoundTrip<AXFrame>(body);
    decodeAndRoundTrip<AXNode>(body);
    decodeAndRoundTrip<AXTreeResponse>(body);
    decodeAndRoundTrip<std::vector<AXTreeResponse>>(body);
    decodeAndRoundTrip<BatchAction>(body);
    decodeAndRoundTrip<BatchOptions>(body);
    decodeAndRoundTrip<BatchRequest>(body);
    decodeAndRoundTrip<BatchElementFrame>(body);
    decodeAndRoundTrip<BatchElement>(body);
    decodeAndRoundTrip<BatchDisplayInfo>(body);
    decodeAndRoundTrip<BatchStepResult>(body);
    decodeAndRoundTrip<BatchResponse>(body);

    if (const auto target = AXTarget::fromQueryValue(body)) {
        // A second parse that yields nothing also differs from target, so it fails as well.
        if (AXTarget::fromQueryValue(target->queryValue()) != target)
            fail("a parsed target did not survive its query value");
    }
    // Missing content is accepted; only text that is returned has to match the body byte for byte.
    if (const auto text = ClipboardGetResponse{body, std::nullopt}.content(); text && *text != body)
        fail("clipboard text differs from its bytes");
    return 0;
}
