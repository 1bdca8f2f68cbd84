#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperMenuValidation.h"

#include <QDateTime>
#include <QLocale>

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

TEST(HelperMenuValidationTest, EnablesTheVMItemsByState) {
    const QStringList items{"startVMAction",           "suspendVMAction",           "shutdownVMAction",
                            "terminateVMAction",       "copyClipboardToGuest",      "copyClipboardToHost",
                            "toggleClipboardSyncMenu", "toggleAlwaysAllowClipboard"};
    struct Row {
        const char* state;
        QStringList enabled;
    };
    const Row rows[] = {
        {"starting", {}},
        {"stopping", {"terminateVMAction"}},
        {"suspending", {"terminateVMAction"}},
        {"failed", {"startVMAction"}},
        {"stopped", {"startVMAction"}},
        {"running",
         {"suspendVMAction", "shutdownVMAction", "terminateVMAction", "copyClipboardToGuest",
          "copyClipboardToHost", "toggleClipboardSyncMenu", "toggleAlwaysAllowClipboard"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        const HelperMenuValidation validation{.state = row.state};
        QStringList enabled;
        for (const QString& item : items)
            if (validation.validate(item).enabled)
                enabled << item;
        EXPECT_EQ(enabled, row.enabled);
    }
    EXPECT_TRUE(HelperMenuValidation{.state = "starting"}.validate("showAboutPanel").enabled);
}

TEST(HelperMenuValidationTest, ClipboardTogglesFollowTheMode) {
    using Verdict = HelperMenuValidation::Verdict;
    struct Row {
        const char* name;
        HelperMenuValidation validation;
        Verdict sync, always;
    };
    const Row rows[] = {
        {"mode disabled", {"running", true, false, false}, {true, false}, {false, false}},
        {"mode guestToHost", {"running", true, true, false}, {true, true}, {true, false}},
        {"no service yet", {"running", false, false, true}, {true, std::nullopt}, {true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.validation.validate("toggleClipboardSyncMenu"), row.sync);
        EXPECT_EQ(row.validation.validate("toggleAlwaysAllowClipboard"), row.always);
    }
}

TEST(HelperMenuValidationTest, TheBuildDateIsTheVersionsThirdPiece) {
    const QDateTime built(QDate(2025, 2, 9), QTime(14, 30));
    const QString expected = QLocale().toString(built.date(), "d MMM yyyy") + ", " +
                             QLocale().toString(built.time(), QLocale::ShortFormat);
    struct Row {
        const char* version;
        std::optional<QString> date;
    };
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
