// How one line of the event stream reads: every event type, both port forms, and the lines that
// are no event.
#include "helper/guest/GuestEvent.h"

#include <gtest/gtest.h>

#include <QBuffer>

namespace pelko::helper {
namespace {

// The event as text: its kind and values, or "none".
std::string describe(const std::optional<GuestEvent>& event) {
    // An empty list is not "none": {"type":"files","files":[]} gives "files", so a test can tell
    // an event that clears the list from a line that is no event.
    if (!event)
        return "none";
    // The lambda is compiled once for each alternative of the variant. Log is reached by
    // elimination in the last branch, so an alternative added without a branch of its own must
    // have a `message` to compile, and would then read as a log line.
    return std::visit(
        [](const auto& change) -> std::string {
            using T = std::decay_t<decltype(change)>;
            std::string text;
            if constexpr (std::is_same_v<T, GuestEvent::Files>) {
                text = "files";
                // Order and duplicates are kept, so the expected text also pins how many entries
                // there are and in what order.
                for (const auto& file : change.files)
                    text += " " + file;
            } else if constexpr (std::is_same_v<T, GuestEvent::URLs>) {
                text = "urls";
                for (const auto& url : change.urls)
                    text += " " + url;
                // Refused addresses follow the accepted ones whatever their place in the line: in
                // URLsSplit the mailto address comes first in the JSON but last in the text.
                for (const auto& url : change.refused)
                    text += " refused:" + url;
            } else if constexpr (std::is_same_v<T, GuestEvent::Ports>) {
                text = "ports";
                // A port without a process leaves nothing before the colon, so 22 alone reads "
                // :22" and 3000 of node reads " node:3000".
                for (const auto& port : change.ports)
                    text += " " + port.process + ":" + std::to_string(port.port);
            } else if constexpr (std::is_same_v<T, GuestEvent::App>) {
                // Only the icon's presence is shown, through the pointer. Its pixels are not
                // compared, so these rows prove that a picture decoded, not which one.
                text = "app " + change.app.name + " " + change.app.bundleId +
                       (change.app.icon ? " with icon" : " without icon");
            } else {
                text = "log " + change.message;
            }
            return text;
        },
        event->change);
}

// Encodes a solid red square in memory and returns it as Base64 text. Sides of 1024 and 1025 sit
// on either side of the icon's bound, and "BMP" gives a valid picture of a kind that is not taken.
std::string imageBase64(int side = 2, const char* format = "PNG") {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    // Base64 as Qt writes it has no line breaks, quotes or backslashes, so the text goes between
    // JSON quotes without escaping.
    return encoded.toBase64().toStdString();
}

std::string pngBase64() {
    return imageBase64();
}

// `name` ends up in the test's own name, so it must be unique among the rows and hold only
// letters, digits and underscores, as GoogleTest demands.
struct Row {
    std::string name;
    std::string line;
    std::string expected;
};

std::vector<Row> rows() {
    return {
        {"Files", R"({"type":"files","files":["/a","/b"]})", "files /a /b"},
        {"FilesEmpty", R"({"type":"files","files":[]})", "files"},
        {"FilesMissing", R"({"type":"files"})", "none"},
        {"FilesNotTexts", R"({"type":"files","files":["/a",1]})", "none"},
        {"URLsOfOtherSchemes", R"({"type":"urls","urls":["ftp://x.example","file:///etc/passwd"]})",
         "urls refused:ftp://x.example refused:file:///etc/passwd"},
        {"URLsSplit",
         R"({"type":"urls","urls":["mailto:b@example.com","https://a.example/x","https://a.example/x"]})",
         "urls https://a.example/x https://a.example/x refused:mailto:b@example.com"},
        {"URLsEmpty", R"({"type":"urls","urls":[]})", "none"},
        {"PortsNewFormat",
         R"({"type":"ports","ports":[{"port":3000,"process":"node"},{"port":"80"},{"port":8080}]})",
         "ports node:3000 :8080"},
        {"PortsProcessNotText", R"({"type":"ports","ports":[{"port":22,"process":7}]})", "ports :22"},
        {"PortsLegacyFormat", R"({"type":"ports","ports":[22,5432]})", "ports :22 :5432"},
        {"PortsBeyondTheIntegersSkipped",
         R"({"type":"ports","ports":[{"port":18446744073709551615},{"port":-1},{"port":70000,"process":"far"}]})",
         "ports :-1 far:70000"},
        {"LegacyPortsBeyondTheIntegersSkipped", R"({"type":"ports","ports":[18446744073709551615,22]})",
         "ports :22"},
        {"PortsEmpty", R"({"type":"ports","ports":[]})", "ports"},
        {"PortsText", R"({"type":"ports","ports":"22"})", "none"},
        {"PortsMissing", R"({"type":"ports"})", "none"},
        {"PortsMixed", R"({"type":"ports","ports":[22,{"port":80}]})", "none"},
        {"App", R"({"type":"app","name":"Safari","bundleId":"com.apple.Safari"})",
         "app Safari com.apple.Safari without icon"},
        {"AppWithIcon", R"({"type":"app","name":"S","bundleId":"s","icon":")" + pngBase64() + R"("})",
         "app S s with icon"},
        {"AppIconNotBase64", R"({"type":"app","name":"S","bundleId":"s","icon":"not base64!"})",
         "app S s without icon"},
        {"AppIconWithLineBreak", R"({"type":"app","name":"S","bundleId":"s","icon":"iVBO\nRw0K"})",
         "app S s without icon"},
        {"AppIconNoImage", R"({"type":"app","name":"S","bundleId":"s","icon":"aGVsbG8="})",
         "app S s without icon"},
        // Only PNG is decoded, and only up to 1024 points a side.
        {"AppIconNotPNG",
         R"({"type":"app","name":"S","bundleId":"s","icon":")" + imageBase64(2, "BMP") + R"("})",
         "app S s without icon"},
        {"AppIconTooLarge",
         R"({"type":"app","name":"S","bundleId":"s","icon":")" + imageBase64(1025) + R"("})",
         "app S s without icon"},
        {"AppIconLargestTaken",
         R"({"type":"app","name":"S","bundleId":"s","icon":")" + imageBase64(1024) + R"("})",
         "app S s with icon"},
        {"AppWithoutBundleId", R"({"type":"app","name":"S"})", "none"},
        {"Log", R"({"type":"log","message":"hello"})", "log hello"},
        {"LogWithoutMessage", R"({"type":"log"})", "none"},
        {"CarriageReturnIsWhiteSpace", "{\"type\":\"log\",\"message\":\"x\"}\r", "log x"},
        {"UnknownType", R"({"type":"weather"})", "none"},
        {"NoType", R"({"files":["/a"]})", "none"},
        {"TypeNotText", R"({"type":1})", "none"},
        {"NotAnObject", R"(["files"])", "none"},
        {"NotJSON", "files: /a", "none"},
        {"Empty", "", "none"},
        {"NotUTF8", "{\"type\":\"log\",\"message\":\"\xff\"}", "none"},
    };
}

class GuestEventTest : public ::testing::TestWithParam<Row> {};

// The whole outcome is compared as one string, so a failure prints the event that was read next to
// the one expected.
TEST_P(GuestEventTest, ReadsTheLine) {
    EXPECT_EQ(describe(GuestEvent::parse(GetParam().line)), GetParam().expected);
}

// The last argument replaces GoogleTest's running index with the row's name, giving for example
// Lines/GuestEventTest.ReadsTheLine/URLsSplit, which can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Lines, GuestEventTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// An app icon's small decoding bound is its own: the guest's screen, decoded later in the same
// process, is far larger and must still be read.
TEST(GuestEventIcon, LeavesLaterLargerPicturesReadable) {
    // This has to succeed first: unless an icon really went through the decoder, the larger
    // picture below would prove nothing about a bound left behind.
    ASSERT_EQ(describe(GuestEvent::parse(R"({"type":"app","name":"S","bundleId":"s","icon":")" + pngBase64() +
                                         R"("})")),
              "app S s with icon");
    QImage screen;
    // At 4 bytes a pixel, 2560 by 2560 takes 25 MiB, against 4 MiB for the largest icon of 1024 by
    // 1024. An allocation limit set through QImageReader holds for the whole process, so one sized
    // for icons would make this load fail.
    EXPECT_TRUE(
        screen.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(imageBase64(2560))), "PNG"));
}

}  // namespace
}  // namespace pelko::helper
