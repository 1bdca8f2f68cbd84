// The folder's custom icon through gio, against gios of the test's own: what each desktop's
// answer becomes, and that gio's words reach the debug log only, never the terminal.
#include "platform/desktop/FakeGioTestSupport.h"
#include "platform/desktop/Workspace.h"
#include "platform/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QUrl>

namespace pelko::platform {
namespace {

using testing::FakeGio;
using testing::StandardErrorCapture;
using Outcome = Workspace::CustomIconOutcome;

// The lines of the "pelkovm.desktop" category while this lives, by their level.
class DesktopLog {
public:
    QStringList debugLines() const { return linesWhere(true); }
    QStringList otherLines() const { return linesWhere(false); }

private:
    QStringList linesWhere(bool debug) const {
        QStringList lines;
        for (const auto& line : m_capture.lines())
            if (line.category == QLatin1String("pelkovm.desktop") && (line.type == QtDebugMsg) == debug)
                lines << line.text;
        return lines;
    }

    pelko::testing::LogCapture m_capture;
};

struct DesktopRow {
    const char* name;
    FakeGio::Answer answer;
    Outcome outcome;
    // What the one debug line of a change holds; none for no line.
    const char* debugLine;
};

void PrintTo(const DesktopRow& row, std::ostream* out) {
    *out << row.name;
}

class CustomIconTest : public ::testing::TestWithParam<DesktopRow> {
protected:
    ~CustomIconTest() override { QLoggingCategory::setFilterRules(QString()); }
};

TEST_P(CustomIconTest, GiosAnswerBecomesTheOutcomeAndItsWordsGoToTheDebugLogOnly) {
    const auto& row = GetParam();
    const FakeGio gio(row.answer);
    const QString folder = QStringLiteral("/home/someone/VMs/Work.PelkoVM");
    const QString icon = folder + QStringLiteral("/icon.png");
    const DesktopLog log;
    const StandardErrorCapture standardError;

    // Quiet unless asked for.
    EXPECT_EQ(Workspace::setCustomIcon(folder, icon), row.outcome);
    EXPECT_EQ(log.debugLines(), QStringList{});
    QLoggingCategory::setFilterRules(QStringLiteral("pelkovm.desktop.debug=true"));
    EXPECT_EQ(Workspace::removeCustomIcon(folder), row.outcome);

    const QStringList expectedRuns =
        row.answer == FakeGio::Answer::absent
            ? QStringList{}
            : QStringList{"set " + folder + " metadata::custom-icon " + QUrl::fromLocalFile(icon).toString(),
                          "set -t unset " + folder + " metadata::custom-icon"};
    // Each change has ended when it returns: whatever gio wrote has been written.
    EXPECT_EQ(gio.ended(), expectedRuns);
    EXPECT_FALSE(standardError.text().contains(QLatin1String("gio: "))) << standardError.text().toStdString();
    EXPECT_EQ(log.otherLines(), QStringList{});
    if (row.debugLine) {
        ASSERT_EQ(log.debugLines().size(), 1) << log.debugLines().join('\n').toStdString();
        EXPECT_TRUE(log.debugLines().front().contains(QLatin1String(row.debugLine)))
            << log.debugLines().front().toStdString();
    } else {
        EXPECT_EQ(log.debugLines(), QStringList{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CustomIconTest,
    ::testing::Values(
        DesktopRow{"ADesktopThatKeepsThem", FakeGio::Answer::sets, Outcome::changed, nullptr},
        DesktopRow{"ADesktopWithoutFileMetadata", FakeGio::Answer::refusesForWantOfMetadata,
                   Outcome::unsupported, "gio: Setting attribute metadata::custom-icon not supported"},
        DesktopRow{"ADesktopWithoutGio", FakeGio::Answer::absent, Outcome::unsupported, "no gio"},
        DesktopRow{"AFolderGioCannotChange", FakeGio::Answer::fails, Outcome::failed,
                   ": No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
