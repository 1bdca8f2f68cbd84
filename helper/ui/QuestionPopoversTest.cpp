// The contents that ask: texts, widths, identifiers, the default button, and the answers of their
// buttons and keys.
#include "helper/ui/ClipboardPermissionContentViewController.h"
#include "helper/ui/GuestToolsInfoContentViewController.h"
#include "helper/ui/NoticePopoverTestSupport.h"
#include "helper/ui/QueuedFilesContentViewController.h"
#include "helper/ui/URLPermissionContentViewController.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/SystemSymbol.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocumentFragment>

namespace pelko::helper {
namespace {

using testing::textOf;

// Serves as the delegate of three controllers at once and writes each answer down as a word, in
// the order the calls arrive. The callbacks share their names, so the controller's pointer type
// picks the overload. The URL answers add the controller's urlString(), which makes a test fail if
// the controller answers for another address than the one it was given.
struct AnswerRecorder : ClipboardPermissionContentViewControllerDelegate,
                        URLPermissionContentViewControllerDelegate,
                        QueuedFilesContentViewControllerDelegate {
    QStringList answers;
    void contentViewControllerDidDeny(ClipboardPermissionContentViewController*) override {
        answers << "deny";
    }
    void contentViewControllerDidAllowOnce(ClipboardPermissionContentViewController*) override {
        answers << "once";
    }
    void contentViewControllerDidAlwaysAllow(ClipboardPermissionContentViewController*) override {
        answers << "always";
    }
    void contentViewControllerDidDeny(URLPermissionContentViewController* c) override {
        answers << "deny " + c->urlString();
    }
    void contentViewControllerDidAllowOnce(URLPermissionContentViewController* c) override {
        answers << "open " + c->urlString();
    }
    void contentViewControllerDidAlwaysAllow(URLPermissionContentViewController* c) override {
        answers << "always " + c->urlString();
    }
    void contentViewControllerDidAllow(QueuedFilesContentViewController*) override { answers << "save"; }
    void contentViewControllerDidDeny(QueuedFilesContentViewController*) override { answers << "decline"; }
};

// What one question content is, by the values its popover must have.
struct QuestionRow {
    const char* name;
    // The factory gets the recorder so that it can register it as the delegate before the widget
    // is handed over. The controllers keep a plain pointer to it, so the recorder has to live at
    // least as long as the widget.
    std::function<std::unique_ptr<QWidget>(AnswerRecorder&)> make;
    int width;
    PopoverDismissBehavior behavior;
    const char* anchor;
    // Button identifiers with their titles, in order, and the answer each gives.
    std::vector<std::tuple<const char*, const char*, const char*>> buttons;
    // Compared only while going through the buttons, so a row without buttons never has it read.
    const char* defaultButton;
    const char* enterAnswer;   // nullptr: the key is not handled
    const char* escapeAnswer;  // nullptr: the key is not handled
};

class QuestionPopoverTest : public ::testing::TestWithParam<QuestionRow> {};

// Runs once for each QuestionRow: it builds the content, checks its fixed values, clicks every
// listed button in turn, then sends Enter and Escape. The same widget takes all the answers, so a
// content must go on answering after its first click.
TEST_P(QuestionPopoverTest, HasItsValuesAndAnswersByButtonAndKey) {
    const auto& row = GetParam();
    // Declared before the widget so that it is destroyed after it, while the widget may still hold
    // it as its delegate.
    AnswerRecorder recorder;
    auto widget = row.make(recorder);
    // The factory returns a plain QWidget, so the popover interface is reached by a cast at run
    // time. The assertion ends the test before a null content could be used.
    auto* content = dynamic_cast<PopoverContent*>(widget.get());
    ASSERT_NE(content, nullptr);
    // Equal minimum and maximum widths mean that the content has a fixed width.
    EXPECT_EQ(widget->minimumWidth(), row.width);
    EXPECT_EQ(widget->maximumWidth(), row.width);
    EXPECT_EQ(content->dismissBehavior(), row.behavior);
    EXPECT_EQ(content->preferredToolbarAnchor(), QString::fromLatin1(row.anchor));
    EXPECT_EQ(content->contentView(), widget.get());

    // The expected answers are gathered click by click and compared once, after the loop. A button
    // that answers twice, stays silent or gives its neighbour's answer makes the lists differ; for
    // the clipboard row the list must be exactly "deny", "once", "always".
    QStringList expected;
    for (const auto& [identifier, title, answer] : row.buttons) {
        auto* button = widget->findChild<QPushButton*>(QString::fromLatin1(identifier));
        ASSERT_NE(button, nullptr) << identifier;
        EXPECT_EQ(button->text(), QString::fromLatin1(title));
        // Checked for each button, so the test also fails when a second listed button is a default
        // one.
        EXPECT_EQ(button->isDefault(), std::string(identifier) == row.defaultButton) << identifier;
        button->click();
        expected << QString::fromLatin1(answer);
    }
    EXPECT_EQ(recorder.answers, expected);

    // Without this the answers of the clicks would still stand before those of the keys.
    recorder.answers.clear();
    EXPECT_EQ(content->handleEnterKey(), row.enterAnswer != nullptr);
    EXPECT_EQ(content->handleEscapeKey(), row.escapeAnswer != nullptr);
    // Enter is sent before Escape, and the expected list keeps that order. A key with a null
    // answer must return false and also record nothing: the queued files row expects Enter to give
    // "save" and Escape to add nothing, so its list holds "save" alone.
    QStringList keyAnswers;
    for (const char* answer : {row.enterAnswer, row.escapeAnswer})
        if (answer)
            keyAnswers << QString::fromLatin1(answer);
    EXPECT_EQ(recorder.answers, keyAnswers);
}

// Being at namespace scope, it can be used by the factory below, which has no captures. The URL
// row spells the same address out in its expected answers, so the two have to change together.
const QString url = QStringLiteral("https://example.com/page");

// Each row's name becomes the last part of its test's name, so names must be unique and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuestionPopoverTest,
    ::testing::Values(QuestionRow{"Clipboard",
                                  [](AnswerRecorder& r) {
                                      auto c = std::make_unique<ClipboardPermissionContentViewController>();
                                      c->setDelegate(&r);
                                      return c;
                                  },
                                  260,
                                  PopoverDismissBehavior::requiresExplicitAction,
                                  "clipboardSync",
                                  {{"clipboardPermission.denyButton", "Deny", "deny"},
                                   {"clipboardPermission.onceButton", "Once", "once"},
                                   {"clipboardPermission.alwaysButton", "Always", "always"}},
                                  "clipboardPermission.onceButton",
                                  "once",
                                  "deny"},
                      QuestionRow{
                          "URL",
                          [](AnswerRecorder& r) {
                              auto c = std::make_unique<URLPermissionContentViewController>();
                              c->setDelegate(&r);
                              // The address has to be set before any click, because both the
                              // clicks and the keys are expected to answer with it.
                              c->setURL(url);
                              return c;
                          },
                          300,
                          PopoverDismissBehavior::requiresExplicitAction,
                          "captureCommands",
                          {{"urlPermission.denyButton", "Deny", "deny https://example.com/page"},
                           {"urlPermission.openButton", "Open", "open https://example.com/page"},
                           {"urlPermission.alwaysButton", "Always", "always https://example.com/page"}},
                          "urlPermission.openButton",
                          "open https://example.com/page",
                          "deny https://example.com/page"},
                      QuestionRow{"QueuedFiles",
                                  [](AnswerRecorder& r) {
                                      // No file names are set here, so the row also shows that
                                      // Save and Decline answer with an empty list.
                                      auto c = std::make_unique<QueuedFilesContentViewController>();
                                      c->setDelegate(&r);
                                      return c;
                                  },
                                  300,
                                  PopoverDismissBehavior::requiresExplicitAction,
                                  "queuedFiles",
                                  {{"queuedFiles.declineButton", "Decline", "decline"},
                                   {"queuedFiles.saveButton", "Save", "save"}},
                                  "queuedFiles.saveButton",
                                  "save",
                                  nullptr},
                      QuestionRow{"GuestToolsExplainer",
                                  [](AnswerRecorder&) {
                                      // This content only informs: it takes no delegate and lists
                                      // no buttons. The button loop does not run for it, both keys
                                      // must go unhandled and the recorder must stay empty.
                                      return std::make_unique<GuestToolsInfoContentViewController>(
                                          PelkoToolsInstallExplainer{QStringLiteral("PelkoTools Required"),
                                                                     QStringLiteral("Body")});
                                  },
                                  280,
                                  PopoverDismissBehavior::transient,
                                  "guestToolsStatus",
                                  {},
                                  "",
                                  nullptr,
                                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// None of the three controllers gets a delegate, so every click and handled key has nobody to tell
// and must simply return. The keys must report the same as with a delegate, since that result says
// whether the content took the key and not whether anyone heard the answer.
TEST(QuestionPopovers, WithoutADelegateButtonsDoNothingAndKeysStillCount) {
    ClipboardPermissionContentViewController clipboard;
    URLPermissionContentViewController address;
    QueuedFilesContentViewController files;
    // The list type is spelled out because the three pointers have different types, from which no
    // common element type would be deduced.
    for (QWidget* content : std::initializer_list<QWidget*>{&clipboard, &address, &files})
        for (QPushButton* button : content->findChildren<QPushButton*>())
            button->click();
    EXPECT_TRUE(clipboard.handleEnterKey());
    EXPECT_TRUE(clipboard.handleEscapeKey());
    EXPECT_TRUE(address.handleEnterKey());
    EXPECT_TRUE(address.handleEscapeKey());
    EXPECT_TRUE(files.handleEnterKey());
    // Escape is the one key here that goes unhandled, matching the null escape answer of the
    // queued files row above.
    EXPECT_FALSE(files.handleEscapeKey());
}

TEST(ClipboardPermissionPopover, AsksTheQuestion) {
    ClipboardPermissionContentViewController content;
    EXPECT_EQ(textOf(content.findChild<QLabel*>("clipboardPermission.question")),
              QStringLiteral("Copy clipboard to guest?"));
}

// One address with the two texts made from it: the title, which asks about the host where there is
// one, and the address line, which may be shortened.
struct URLRow {
    const char* name;
    QString url;
    QString title;
    QString addressLine;
};

class URLPermissionTextTest : public ::testing::TestWithParam<URLRow> {};

// Sets one address and checks the three places that show it: the title, the address line and the
// line's tooltip.
TEST_P(URLPermissionTextTest, TitleNamesTheHostAndTheLineShowsTheAddress) {
    const auto& row = GetParam();
    URLPermissionContentViewController content;
    content.setURL(row.url);
    EXPECT_EQ(textOf(content.findChild<QWidget*>("urlPermission.title")), row.title);
    auto* line = content.findChild<platform::ElidingLabel*>("urlPermission.url");
    EXPECT_EQ(line->text(), row.addressLine);
    // The tooltip is rich text, so it is turned back into plain text before comparing. It must
    // hold the full address even where the line is shortened: for the address of 61 characters the
    // line has 59 and the tooltip all 61. An empty address must leave the tooltip empty.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(line->toolTip()).toPlainText(),
              row.url.isEmpty() ? QString() : platform::DisplayText::plain(row.url));
}

// The prefix has 20 characters and the padding 40, which makes 60, the longest address these rows
// expect to see whole. One more character brings the shortening: the first 29, an ellipsis and the
// last 29, so 3 characters in the middle are dropped.
const QString sixty = QStringLiteral("https://example.com/") + QString(40, QLatin1Char('a'));
// The last character differs from the padding, so the expected text shows that the tail really
// comes from the end of the address.
const QString sixtyOne = sixty + QLatin1Char('b');

// Where no host can be found the title asks about the whole text, and for an empty address it
// falls back to the word "URL". Markup must appear letter by letter. The last row holds U+202E,
// which would make the text after it run from right to left, so that "gnp.exe" would read as
// "exe.png"; it must be replaced by U+FFFD, one character for one.
INSTANTIATE_TEST_SUITE_P(
    Rows, URLPermissionTextTest,
    ::testing::Values(URLRow{"Plain", QStringLiteral("https://example.com/docs"),
                             QStringLiteral("Open example.com?"), QStringLiteral("https://example.com/docs")},
                      URLRow{"NoURL", QStringLiteral("not a url at all"),
                             QStringLiteral("Open not a url at all?"), QStringLiteral("not a url at all")},
                      URLRow{"NoHost", QStringLiteral("mailto:someone@example.com"),
                             QStringLiteral("Open mailto:someone@example.com?"),
                             QStringLiteral("mailto:someone@example.com")},
                      URLRow{"Empty", QString(), QStringLiteral("Open URL?"), QString()},
                      URLRow{"SixtyCharactersWhole", sixty, QStringLiteral("Open example.com?"), sixty},
                      URLRow{"SixtyOneShortened", sixtyOne, QStringLiteral("Open example.com?"),
                             sixtyOne.left(29) + QChar(0x2026) + sixtyOne.right(29)},
                      URLRow{"MarkupStaysText", QStringLiteral("<b>x</b>"), QStringLiteral("Open <b>x</b>?"),
                             QStringLiteral("<b>x</b>")},
                      URLRow{"ReorderingIsReplaced", QStringLiteral("https://example.com/\u202Egnp.exe"),
                             QStringLiteral("Open example.com?"),
                             QStringLiteral("https://example.com/\uFFFDgnp.exe")}),
    [](const auto& info) { return std::string(info.param.name); });

struct FilesRow {
    const char* name;
    int count;
    QString subtitle;
    // One row takes 18 and each further row adds 22, so two rows give 40 and ten give 18 + 9 * 22
    // = 216. The height stops growing there, which is why twelve files expect 216 as well. An
    // empty list keeps the height of one row.
    int scrollHeight;
};

class QueuedFilesListTest : public ::testing::TestWithParam<FilesRow> {};

// The limit of ten applies to the height of the scroll area only. Every file must still have its
// own row, so with twelve files the rows 10 and 11 are looked up too and are reached by scrolling.
TEST_P(QueuedFilesListTest, CountsTheFilesAndShowsUpToTenRows) {
    const auto& row = GetParam();
    QueuedFilesContentViewController content;
    QStringList names;
    for (int i = 0; i < row.count; ++i)
        names << QStringLiteral("file-%1.txt").arg(i);
    content.setFileNames(names);
    EXPECT_EQ(textOf(content.findChild<QLabel*>("queuedFiles.subtitle")), row.subtitle);
    EXPECT_EQ(content.findChild<QScrollArea*>("queuedFiles.scrollView")->height(), row.scrollHeight);
    for (int i = 0; i < row.count; ++i) {
        auto* name = content.findChild<platform::ElidingLabel*>(QStringLiteral("queuedFiles.row.%1").arg(i));
        ASSERT_NE(name, nullptr) << i;
        EXPECT_EQ(name->text(), names[i]);
    }
    // Rows are numbered from 0, so the number equal to the count must not exist. This catches a
    // surplus row, and for an empty list it checks that there is no row 0.
    EXPECT_EQ(content.findChild<QWidget*>(QStringLiteral("queuedFiles.row.%1").arg(row.count)), nullptr);
}

// The counts cover the singular "file" for one against the plural for none and for more, and both
// sides of the ten row limit.
INSTANTIATE_TEST_SUITE_P(Rows, QueuedFilesListTest,
                         ::testing::Values(FilesRow{"None", 0, "0 files ready to download", 18},
                                           FilesRow{"One", 1, "1 file ready to download", 18},
                                           FilesRow{"Two", 2, "2 files ready to download", 40},
                                           FilesRow{"Ten", 10, "10 files ready to download", 216},
                                           FilesRow{"Twelve", 12, "12 files ready to download", 216}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueuedFilesPopover, RowsShowTheDocSymbolAndShortenLongNamesInTheMiddle) {
    QueuedFilesContentViewController content;
    const QString longName =
        QStringLiteral("a-very-long-name-of-a-file-the-guest-queued-for-the-host-final.tar.gz");
    content.setFileNames({longName});
    // What the label displays depends on its width, so the content is shown and laid out before
    // displayedText() is read. text() would not do here, as it returns the name unshortened.
    content.show();
    testing::layOut(&content);
    // The row's container and the label inside it share one object name. findChild returns the
    // match nearest to the parent, so this finds the container, and the search for an ElidingLabel
    // within it then finds the label.
    auto* row = content.findChild<QWidget*>(QStringLiteral("queuedFiles.row.0"));
    auto* symbol = row->findChild<QLabel*>();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(platform::SystemSymbol::nameOf(symbol), QStringLiteral("doc"));
    EXPECT_EQ(symbol->accessibleName(), QStringLiteral("File"));
    auto* name = row->findChild<platform::ElidingLabel*>(QStringLiteral("queuedFiles.row.0"));
    const QString shown = name->displayedText();
    // Together the three checks place the ellipsis in the middle: the beginning of the name and
    // its whole ".tar.gz" ending must both survive.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".tar.gz")));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("a-very")));

    // Setting names again on the same content must replace the rows. The first call made only row
    // 0, so a row 1 reading "two" can come only from this second call.
    content.setFileNames({QStringLiteral("one"), QStringLiteral("two")});
    EXPECT_EQ(content.findChild<platform::ElidingLabel*>(QStringLiteral("queuedFiles.row.1"))->text(),
              QStringLiteral("two"));
}

// The body contains an empty line between its paragraphs, and the label has to give the text back
// with that break in place.
TEST(GuestToolsExplainer, ShowsItsTitleAndWrapsItsBody) {
    const PelkoToolsInstallExplainer explainer{
        QStringLiteral("PelkoTools Required"),
        QStringLiteral(
            "Changing the VM icon requires PelkoTools.\n\nPelkoTools should start automatically. If it "
            "does not, open the PelkoTools volume and launch PelkoTools.app.")};
    GuestToolsInfoContentViewController content(explainer);
    EXPECT_EQ(content.explainer(), explainer);
    EXPECT_EQ(textOf(content.findChild<QLabel*>("guestToolsInfo.title")), explainer.title);
    auto* body = content.findChild<QLabel*>("guestToolsInfo.body");
    EXPECT_EQ(textOf(body), explainer.body);
    EXPECT_TRUE(body->wordWrap());
    // Widths and positions mean something only after the layout has run, so the content is shown
    // and laid out before they are read.
    content.show();
    testing::layOut(&content);
    // The content is 280 wide, as its row above expects, and a margin of 16 on each side leaves
    // 248 for the body.
    EXPECT_EQ(body->width(), 248);
    // The body must end exactly 16 above the bottom edge. If the content's height did not follow
    // the wrapped text, the last lines would be cut off or a gap would remain, and this sum would
    // not match.
    EXPECT_EQ(body->y() + body->height() + 16, content.height());
}

}  // namespace
}  // namespace pelko::helper
