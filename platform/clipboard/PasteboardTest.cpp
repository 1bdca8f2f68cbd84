// The host clipboard layer on Qt's offscreen clipboard: writes and reads by type, and a change
// count raised once by every change, ours and another program's.
#include "platform/clipboard/Pasteboard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace pelko::platform {
namespace {

using Type = Pasteboard::Type;

// The tests share one Pasteboard whose count runs on from test to test, so they compare with a
// count taken at their start, not with fixed numbers.
class PasteboardTest : public ::testing::Test {
protected:
    // The reference below is bound before SetUp runs, so the Pasteboard already listens when the
    // clipboard is cleared, and what it has written before is dropped.
    void SetUp() override { QGuiApplication::clipboard()->clear(); }
    Pasteboard& pasteboard = Pasteboard::general();
};

struct WriteRow {
    const char* name;
    Type type;
    std::string bytes;
};

class PasteboardWriteTest : public PasteboardTest, public ::testing::WithParamInterface<WriteRow> {};

TEST_P(PasteboardWriteTest, WrittenDataReadsBackAfterOneChange) {
    const auto before = pasteboard.changeCount();
    pasteboard.setData(GetParam().bytes, GetParam().type);
    EXPECT_EQ(pasteboard.changeCount(), before + 1);
    EXPECT_EQ(pasteboard.data(GetParam().type), GetParam().bytes);
    // The types not written must read as none, which also shows that nothing of an earlier row was
    // carried along.
    for (const Type other : {Type::png, Type::tiff, Type::plainText}) {
        if (other != GetParam().type) {
            EXPECT_EQ(pasteboard.data(other), std::nullopt);
        }
    }
}

// The image rows give their lengths, 10 and 6, because they hold zero bytes at which a plain
// literal would end. The last row is not valid UTF-8 and must still come back byte for byte.
INSTANTIATE_TEST_SUITE_P(Rows, PasteboardWriteTest,
                         ::testing::Values(WriteRow{"Png", Type::png,
                                                    std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
                                           WriteRow{"Tiff", Type::tiff, std::string("II*\0\x08\0", 6)},
                                           WriteRow{"Text", Type::plainText, "Grüße"},
                                           WriteRow{"TextNotUTF8", Type::plainText, "a\xff\xfe z"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasteboardTest, StringRoundTripsAsUTF8) {
    pasteboard.setString("Grüße, 世界");
    EXPECT_EQ(pasteboard.string(), "Grüße, 世界");
    // Read past the Pasteboard as well, to show that the text reached the clipboard other programs
    // see.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Grüße, 世界");
}

TEST_F(PasteboardTest, TypesWrittenAfterClearAreHeldTogether) {
    const auto cleared = pasteboard.clearContents();
    EXPECT_EQ(cleared, pasteboard.changeCount());
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    pasteboard.setData("png bytes", Type::png);
    pasteboard.setString("caption");
    // Two writes make two changes, though the second puts both types on the clipboard again.
    EXPECT_EQ(pasteboard.changeCount(), cleared + 2);
    EXPECT_EQ(pasteboard.data(Type::png), "png bytes");
    EXPECT_EQ(pasteboard.string(), "caption");
}

// Writing through QClipboard directly plays the other program: the Pasteboard does not know the
// content, so its change signal must be counted.
TEST_F(PasteboardTest, AnotherProgramsChangesCountOnceEach) {
    const auto before = pasteboard.changeCount();
    QGuiApplication::clipboard()->setText("from elsewhere");
    EXPECT_EQ(pasteboard.changeCount(), before + 1);
    EXPECT_EQ(pasteboard.string(), "from elsewhere");

    auto* image = new QMimeData;
    image->setData("image/png", "other png");
    // The clipboard takes ownership of the image, so the test does not delete it.
    QGuiApplication::clipboard()->setMimeData(image);
    EXPECT_EQ(pasteboard.changeCount(), before + 2);
    EXPECT_EQ(pasteboard.data(Type::png), "other png");
    // The other program's content replaces the whole clipboard, so the earlier text is gone.
    EXPECT_EQ(pasteboard.string(), std::nullopt);
}

TEST_F(PasteboardTest, AWriteAfterAnotherProgramsChangeKeepsNothingOfIt) {
    pasteboard.setData("ours", Type::tiff);
    // This makes the Pasteboard forget its TIFF, so the PNG written next must start from an empty
    // content and not bring back "ours" or "theirs".
    QGuiApplication::clipboard()->setText("theirs");
    pasteboard.setData("png", Type::png);
    EXPECT_EQ(pasteboard.data(Type::tiff), std::nullopt);
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    EXPECT_EQ(pasteboard.data(Type::png), "png");
}

// One change of each kind, as each is signalled from a different place: ours by write, the other's
// by clipboardChanged.
TEST_F(PasteboardTest, ChangesAreSignalledWithTheNewCount) {
    std::vector<std::int64_t> signalled;
    const auto connection = QObject::connect(&pasteboard, &Pasteboard::changeCountChanged,
                                             [&](std::int64_t count) { signalled.push_back(count); });
    pasteboard.setString("a");
    QGuiApplication::clipboard()->setText("b");
    // Done before the assertion, which leaves the test on failure: the Pasteboard outlives this
    // test, and a connection left behind would write into a vector that is gone.
    QObject::disconnect(connection);
    ASSERT_EQ(signalled.size(), 2u);
    EXPECT_EQ(signalled[1], pasteboard.changeCount());
    EXPECT_EQ(signalled[0] + 1, signalled[1]);
}

}  // namespace
}  // namespace pelko::platform
