/*
 * Checks the menu's rules, and the reading of a build date from a version, by calling the
 * functions directly, with no helper process or menu. Each test walks a table of rows. The checks
 * in the loops are non-fatal and name their row, so one wrong row doesn't hide the others.
 */
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperMenuValidation.h"

#include <QDateTime>
#include <QLocale>

#include <vector>

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

TEST(HelperMenuValidationTest, EnablesTheVMItemsByState) {
    using Item = HelperMenuItem;
    const std::vector<Item> items{Item::start,
                                  Item::suspend,
                                  Item::shutDown,
                                  Item::terminate,
                                  Item::copyClipboardToGuest,
                                  Item::copyClipboardToHost,
                                  Item::toggleClipboardSync,
                                  Item::toggleAlwaysAllowClipboard};
    struct Row {
        HelperState state;
        std::vector<Item> enabled;
    };
    const Row rows[] = {
        {HelperState::starting, {}},
        {HelperState::stopping, {Item::terminate}},
        {HelperState::suspending, {Item::terminate}},
        {HelperState::failed, {Item::start}},
        {HelperState::stopped, {Item::start}},
        {HelperState::running,
         {Item::suspend, Item::shutDown, Item::terminate, Item::copyClipboardToGuest,
          Item::copyClipboardToHost, Item::toggleClipboardSync, Item::toggleAlwaysAllowClipboard}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(rawValue(row.state).toStdString());
        // The clipboard flags keep their defaults, so no service exists here. That is why the
        // running row can expect toggleAlwaysAllowClipboard to be enabled although
        // clipboardSyncing is false.
        const HelperMenuValidation validation{.state = row.state};
        std::vector<Item> enabled;
        for (const Item item : items)
            if (validation.validate(item).enabled)
                enabled.push_back(item);
        // Vector equality counts the order too, so a row has to list its items in the order of the
        // items table.
        EXPECT_EQ(enabled, row.enabled);
    }
}

TEST(HelperMenuValidationTest, ClipboardTogglesFollowTheMode) {
    using Verdict = HelperMenuValidation::Verdict;
    struct Row {
        const char* name;
        HelperMenuValidation validation;
        Verdict sync, always;
    };
    const Row rows[] = {
        {"mode disabled", {HelperState::running, true, false, false}, {true, false}, {false, false}},
        {"mode guestToHost", {HelperState::running, true, true, false}, {true, true}, {true, false}},
        {"no service yet", {HelperState::running, false, false, true}, {true, std::nullopt}, {true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.validation.validate(HelperMenuItem::toggleClipboardSync), row.sync);
        EXPECT_EQ(row.validation.validate(HelperMenuItem::toggleAlwaysAllowClipboard), row.always);
    }
}

TEST(HelperMenuValidationTest, TheBuildDateIsTheVersionsThirdPiece) {
    const QDateTime built(QDate(2025, 2, 9), QTime(14, 30));
    // The expected text is made with the default locale instead of being written out, so it
    // follows the locale the test runs in.
    const QString expected = QLocale().toString(built.date(), "d MMM yyyy") + ", " +
                             QLocale().toString(built.time(), QLocale::ShortFormat);
    struct Row {
        const char* version;
        std::optional<QString> date;
    };
    // The date is 14 digits, and the empty piece in "1..2" isn't counted, which makes the date the
    // third piece there as well. The refused versions have 13 digits, a month 13, and an "x" as
    // the fourteenth character; "1.0" has no third piece.
    const Row rows[] = {
        {"1.4.20250209143000", expected},
        {"1..2.20250209143000", expected},
        {"1.0", std::nullopt},
        {"1.0.2025020914300", std::nullopt},
        {"1.0.20251309143000", std::nullopt},
        {"1.0.2025020914300x", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(HelperAppDelegate::formattedBuildDate(row.version), row.date) << row.version;
}

}  // namespace
}  // namespace pelko::helper
