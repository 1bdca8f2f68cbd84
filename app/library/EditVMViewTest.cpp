// The edit sheet over real bundles: stored records shown and stored back, the framework's
// refusals in the alert, a failed load that keeps Save disabled, the bridged-mode note, and the
// icon files a save writes or removes.
#include "app/library/EditVMView.h"
#include "app/library/LibraryTestSupport.h"
#include "app/library/SheetSizeConfigurator.h"
#include "app/library/VMIconTile.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMController.h"
#include "kit/widgets/IconImage.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QWindow>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace pelko::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kit::testing::readText;

constexpr std::uint64_t GiB = 1ULL << 30;

// An enabled forward and a disabled one, as "config.json" holds them.
nlohmann::json twoForwards() {
    // The outer braces become a JSON array because its elements are objects; each inner list of
    // pairs that start with a string becomes an object.
    return {{{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
             {"hostPort", 8080},
             {"guestPort", 80},
             {"enabled", true}},
            {{"id", "00000000-0000-0000-0000-000000000001"},
             {"hostPort", 2222},
             {"guestPort", 22},
             {"enabled", false}}};
}

// Holds one sheet at a time over a temporary library. A test makes a bundle, calls open, edits
// fields by object name and calls save; the widgets and the alert are looked up in the current
// m_view, so pointers taken from an earlier sheet must not be used after the next open.
class EditVMViewTest : public ::testing::Test {
protected:
    // A bundle whose record is the sample one with `patch` merged in.
    fs::path makeBundle(const std::string& name, const nlohmann::json& patch = nlohmann::json::object()) {
        nlohmann::json record = kit::testing::sampleConfig().encode();
        // A merge patch replaces arrays whole and removes keys whose value is null, so an empty
        // list in a patch empties the stored one.
        record.merge_patch(patch);
        return m_folder.makeBundleWithText(name + ".PelkoVM", record.dump(2));
    }
    EditVMView& open(const fs::path& bundle) {
        App2VM vm;
        vm.name = QString::fromStdString(kit::VMController::displayName(bundle));
        vm.bundlePath = standardizedBundlePath(QString::fromStdString(bundle.string()));
        EditVMView::Dependencies dependencies;
        // Answers at once with no folder, so no system panel can open and block the test.
        dependencies.chooseFolder = [](QWidget*, const platform::OpenPanelOptions&,
                                       platform::OpenPanelCompletion done) { done(std::nullopt); };
        dependencies.rootDirectory = m_folder.path();
        // Reset for each sheet, so a count of 1 refers to the one just opened.
        m_closed = 0;
        m_view = std::make_unique<EditVMView>(vm, dependencies, [this] { ++m_closed; });
        // Showing is what starts the load; the wait then runs the main loop, which has to deliver
        // the worker's result.
        m_view->show();
        EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return !m_view->isLoading(); }, 60s));
        return *m_view;
    }
    template <typename T = QWidget>
    T* child(const char* name) {
        return m_view->findChild<T*>(name);
    }
    QString text(const char* field) { return child<QLineEdit>(field)->text(); }
    QMessageBox* alert() { return child<QMessageBox>("editVM.errorAlert"); }
    // Presses Save and waits until the sheet closed or showed its alert.
    void save() {
        // The click sets isSaving before it returns, and saveFinished clears it together with the
        // close or the alert, so the wait ends on the outcome of this save.
        child<QPushButton>("editVM.saveButton")->click();
        ASSERT_TRUE(pelko::testing::runMainLoopUntil(
            [&] { return !m_view->isSaving() && (m_closed > 0 || alert() != nullptr); }, 60s));
    }
    static kit::VMStoredConfig stored(const fs::path& bundle) {
        return kit::VMStoredConfig::decodeJSON(readText(bundle / "config.json"));
    }

    kit::testing::BundleFolder m_folder;
    std::unique_ptr<EditVMView> m_view;
    int m_closed = 0;
};

// One stored record, the texts the form should show for it and what a save should leave.
// storedMemory stands apart from the patch since a save stores whole GiB.
struct RoundTripRow {
    const char* name;
    nlohmann::json patch;
    QString cpus, memory, disk;
    std::uint64_t storedMemory;
    kit::NetworkConfig storedNetwork;
    std::optional<std::string> storedIconMode;
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface and
// not TestWithParam, which would bring a second Test base.
class EditVMRoundTripTest : public EditVMViewTest, public ::testing::WithParamInterface<RoundTripRow> {};

// Saves without touching a field. CPUs, disk and forwards have to come back exactly; memory,
// network and icon mode are compared with the row, as loading may round or replace them.
TEST_P(EditVMRoundTripTest, ShowsTheRecordAndStoresItBackUnchanged) {
    const auto& row = GetParam();
    nlohmann::json patch = row.patch;
    patch["portForwards"] = twoForwards();
    const auto bundle = makeBundle("Work", patch);
    const auto before = stored(bundle);
    open(bundle);
    EXPECT_EQ(child<QLabel>("editVM.title")->text(), "Edit \"Work\"");
    EXPECT_EQ(text("editVM.cpuField"), row.cpus);
    EXPECT_EQ(text("editVM.memoryField"), row.memory);
    EXPECT_EQ(text("editVM.diskField"), row.disk);
    EXPECT_FALSE(child("editVM.diskField")->isEnabled());
    EXPECT_EQ(child<QRadioButton>("network.bridgedButton")->isChecked(),
              row.storedNetwork.mode == kit::NetworkMode::bridged);

    save();
    // The message is put together only when the check fails, which is just when there is an alert
    // to read.
    ASSERT_EQ(alert(), nullptr) << alert()->text().toStdString();
    EXPECT_EQ(m_closed, 1);
    const auto after = stored(bundle);
    EXPECT_EQ(after.cpus, before.cpus);
    EXPECT_EQ(after.memoryBytes, row.storedMemory);
    EXPECT_EQ(after.diskBytes, before.diskBytes);
    EXPECT_EQ(after.portForwards, before.portForwards);
    EXPECT_EQ(after.networkConfig, row.storedNetwork);
    EXPECT_EQ(after.iconMode, row.storedIconMode);
}

// The default configuration, which is also what a stored mode of "nat" has to read as. A save
// writes it even for a record that held none.
const kit::NetworkConfig nat{};

// 8.5 GiB of memory shows as 8 and is stored back as 8 GiB, while the odd disk byte above 64 GiB
// survives because the disk text is not saved. "sepia" matches none of the three icon flags, so
// the save leaves no mode.
INSTANTIATE_TEST_SUITE_P(
    Records, EditVMRoundTripTest,
    ::testing::Values(RoundTripRow{"HalfGiBsRoundDown",
                                   {{"cpus", 3}, {"memoryBytes", 17 * GiB / 2}, {"diskBytes", 64 * GiB + 1}},
                                   "3",
                                   "8",
                                   "64",
                                   8 * GiB,
                                   nat,
                                   std::nullopt},
                      RoundTripRow{
                          "BridgedWithAnInterfaceAndAppIcons",
                          {{"networkConfig", {{"mode", "bridged"}, {"bridgeInterfaceIdentifier", "en9"}}},
                           {"iconMode", "app"}},
                          "4",
                          "8",
                          "64",
                          8 * GiB,
                          {kit::NetworkMode::bridged, "en9"},
                          "app"},
                      RoundTripRow{"GlassIconsOnNAT",
                                   {{"networkConfig", {{"mode", "nat"}}}, {"iconMode", "glass"}},
                                   "4",
                                   "8",
                                   "64",
                                   8 * GiB,
                                   nat,
                                   "glass"},
                      RoundTripRow{"AnUnknownIconModeIsDropped",
                                   {{"iconMode", "sepia"}},
                                   "4",
                                   "8",
                                   "64",
                                   8 * GiB,
                                   nat,
                                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With the list empty, load falls back on the single folder and gives it a fresh id. After the
// save it is in the list and the legacy path is gone.
TEST_F(EditVMViewTest, ALegacySingleFolderIsOneEntryAndIsStoredInTheList) {
    const QTemporaryDir share;
    const auto bundle = makeBundle("Legacy", {{"sharedFolderPath", share.path().toStdString()},
                                              {"sharedFolderReadOnly", false},
                                              {"sharedFolders", nlohmann::json::array()}});
    open(bundle);
    const auto rows = m_view->findChildren<QWidget*>("sharedFolder.row");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front()->findChildren<QWidget*>("sharedFolder.readOnlyBadge").size(), 0);

    save();
    ASSERT_EQ(alert(), nullptr) << alert()->text().toStdString();
    const auto after = stored(bundle);
    ASSERT_EQ(after.sharedFolders.size(), 1u);
    EXPECT_EQ(after.sharedFolders.front().path, share.path().toStdString());
    EXPECT_FALSE(after.sharedFolders.front().readOnly);
    EXPECT_FALSE(after.sharedFolderPath);
}

// An empty text, " 6" with its leading space, "six" and a memory of "-1" do not read and give 4
// CPUs or 8 GiB; a leading plus sign is accepted, so "+16" is 16 GiB.
TEST_F(EditVMViewTest, TheFormsTextsAreReadWithTheirDefaults) {
    struct Row {
        QString cpus, memory;
        std::int64_t storedCPUs;
        std::uint64_t storedMemory;
    };
    for (const auto& row : {Row{"", "", 4, 8 * GiB}, Row{" 6", "-1", 4, 8 * GiB},
                            Row{"six", "+16", 4, 16 * GiB}, Row{"+6", "12", 6, 12 * GiB}}) {
        // The record starts at 2 CPUs and 2 GiB, values no row expects, so an unchanged record
        // cannot pass.
        const auto bundle = makeBundle("Texts " + row.cpus.toStdString() + row.memory.toStdString(),
                                       {{"cpus", 2}, {"memoryBytes", 2 * GiB}});
        open(bundle);
        child<QLineEdit>("editVM.cpuField")->setText(row.cpus);
        child<QLineEdit>("editVM.memoryField")->setText(row.memory);
        save();
        ASSERT_EQ(alert(), nullptr) << alert()->text().toStdString();
        EXPECT_EQ(stored(bundle).cpus, row.storedCPUs) << row.cpus.toStdString();
        EXPECT_EQ(stored(bundle).memoryBytes, row.storedMemory) << row.memory.toStdString();
    }
}

// The figures here do read, so no default steps in and the framework judges them: "-0" is a memory
// of zero and "-2" is a CPU count below 1.
TEST_F(EditVMViewTest, RefusalsAreShownAndChangeNothing) {
    struct Row {
        const char* name;
        QString cpus, memory;
        bool running;
        std::string message;
    };
    for (const auto& row : {Row{"Running", "2", "8", true, "Stop VM 'Running' before editing its settings."},
                            Row{"NoMemory", "2", "-0", false, "Memory must be greater than zero."},
                            Row{"NoCPUs", "-2", "8", false, "CPU count must be at least 1."}}) {
        m_view.reset();
        const auto bundle = makeBundle(row.name);
        // The test's own process id names a process that is alive, which makes the VM count as
        // running.
        if (row.running)
            kit::testing::writeText(bundle / "quenby.pid", "embedded:" + std::to_string(::getpid()) + "\n");
        const auto before = readText(bundle / "config.json");
        open(bundle);
        child<QLineEdit>("editVM.cpuField")->setText(row.cpus);
        child<QLineEdit>("editVM.memoryField")->setText(row.memory);
        save();
        ASSERT_NE(alert(), nullptr) << row.name;
        EXPECT_TRUE(testing::showsTitleAndMessage(alert(), "Unable to Save Settings",
                                                  QString::fromStdString(row.message)))
            << row.name;
        EXPECT_EQ(readText(bundle / "config.json"), before) << row.name;
        EXPECT_EQ(m_closed, 0);
        // A refusal leaves the sheet open with the user's text in place and both buttons usable
        // again.
        EXPECT_EQ(text("editVM.cpuField"), row.cpus);
        EXPECT_TRUE(child("editVM.saveButton")->isEnabled());
        EXPECT_TRUE(child("editVM.cancelButton")->isEnabled());
    }
}

TEST_F(EditVMViewTest, AFailedLoadShowsTheErrorAndKeepsSaveDisabled) {
    const auto broken = makeBundle("Broken");
    // Cut off in the middle, so it is no valid JSON; the other bundle does not exist at all.
    kit::testing::writeText(broken / "config.json", "{ \"cpus\": ");
    const auto missing = m_folder.path() / "Gone.PelkoVM";
    for (const auto& bundle : {broken, missing}) {
        m_view.reset();
        const auto before = fs::exists(bundle) ? readText(bundle / "config.json") : std::string();
        open(bundle);
        ASSERT_NE(alert(), nullptr);
        EXPECT_EQ(alert()->windowTitle(), "Unable to Save Settings");
        EXPECT_FALSE(alert()->informativeText().isEmpty());
        EXPECT_TRUE(m_view->loadFailed());
        EXPECT_EQ(text("editVM.cpuField"), "4");
        EXPECT_EQ(text("editVM.memoryField"), "8");
        EXPECT_FALSE(child("editVM.saveButton")->isEnabled());
        EXPECT_TRUE(child("editVM.cancelButton")->isEnabled());
        child<QPushButton>("editVM.cancelButton")->click();
        EXPECT_EQ(m_closed, 1);
        // Neither the failed load nor Cancel may change the broken record or create the missing
        // bundle.
        EXPECT_EQ(fs::exists(bundle) ? readText(bundle / "config.json") : std::string(), before);
    }
    // The loop's last sheet is still held, and it is the one for the missing bundle.
    EXPECT_TRUE(testing::showsTitleAndMessage(
        alert(), "Unable to Save Settings",
        QString::fromStdString("VM bundle '" + missing.string() + "' does not exist.")));
}

TEST_F(EditVMViewTest, TheBridgedNoteCountsTheForwardsThatBridgingDisables) {
    struct Row {
        nlohmann::json forwards;
        bool countShown;
        QString count;
    };

    int index = 0;
    // The first row has one enabled and one disabled forward and counts both; with none, the count
    // label stays hidden under the note.
    for (const auto& row : {Row{twoForwards(), true, "2 port forward(s) will be disabled in bridged mode"},
                            Row{nlohmann::json::array(), false, {}}}) {
        m_view.reset();
        const auto bundle = makeBundle("Bridge " + std::to_string(++index), {{"portForwards", row.forwards}});
        open(bundle);
        auto* section = child("editVM.portForwardSection");
        auto* editor = child("portForwardList");
        EXPECT_FALSE(section->isVisible()) << "NAT shows no bridged note";
        EXPECT_TRUE(editor->isVisible());
        child<QRadioButton>("network.bridgedButton")->click();
        EXPECT_TRUE(section->isVisible());
        EXPECT_FALSE(editor->isVisible());
        EXPECT_EQ(child<QLabel>("editVM.bridgedNote")->text(),
                  "Port forwarding is only available in NAT mode");
        auto* count = child<QLabel>("editVM.bridgedForwardCount");
        // Checked while the section is shown, as a label inside a hidden parent is not visible in
        // either case.
        EXPECT_EQ(count->isVisible(), row.countShown);
        if (row.countShown) {
            EXPECT_EQ(count->text(), row.count);
        }

        const auto forwards = stored(bundle).portForwards;
        save();
        ASSERT_EQ(alert(), nullptr) << alert()->text().toStdString();
        EXPECT_EQ(stored(bundle).networkConfig->mode, kit::NetworkMode::bridged);
        EXPECT_EQ(stored(bundle).portForwards, forwards) << "bridging keeps the forwards stored";
        // The close callback only counts, so the view is still there after the save and can be
        // switched back to NAT.
        child<QRadioButton>("network.natButton")->click();
        EXPECT_FALSE(section->isVisible());
        EXPECT_TRUE(editor->isVisible());
    }
}

TEST_F(EditVMViewTest, AForwardAddedInTheEditorIsStoredEnabled) {
    const auto bundle = makeBundle("Forwards");
    open(bundle);
    child<QLineEdit>("portForward.hostPortField")->setText("8080");
    child<QLineEdit>("portForward.guestPortField")->setText("80");
    // The add button puts the forward in the form's list; the view's save then takes it from
    // m_settings.
    child<QPushButton>("portForward.addButton")->click();
    save();
    ASSERT_EQ(alert(), nullptr) << alert()->text().toStdString();
    const auto forwards = stored(bundle).portForwards;
    ASSERT_EQ(forwards.size(), 1u);
    EXPECT_EQ(forwards.front().hostPort, 8080);
    EXPECT_EQ(forwards.front().guestPort, 80);
    EXPECT_TRUE(forwards.front().enabled);
}

TEST_F(EditVMViewTest, TheIconRowShowsTheStoredModeAndPictureAndSavesTheChoice) {
    const auto bundle = makeBundle("Icons", {{"iconMode", "app"}});
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(kit::IconImage::writePNG(picture, bundle / "icon.png"));
    open(bundle);
    auto* appTile = child<VMIconTile>("iconEditor.appTile");
    auto* customTile = child<VMIconTile>("iconEditor.customTile");
    EXPECT_TRUE(appTile->isSelectedTile());
    // The custom tile shows the stored picture although the mode "app" is selected: load reads the
    // file whatever the mode.
    EXPECT_TRUE(customTile->showsPicture());
    EXPECT_FALSE(customTile->isSelectedTile());
    EXPECT_FALSE(customTile->showsBackground());

    // Generic clears the mode and asks for the picture's removal, so the save drops both.
    child<VMIconTile>("iconEditor.genericTile")->click();
    save();
    ASSERT_EQ(alert(), nullptr) << alert()->text().toStdString();
    EXPECT_FALSE(stored(bundle).iconMode);
    EXPECT_FALSE(fs::exists(bundle / "icon.png"));
}

TEST_F(EditVMViewTest, TheSheetWindowFollowsTheFormsHeight) {
    QWidget window;
    window.show();
    App2VM vm;
    vm.name = "Tall";
    vm.bundlePath = standardizedBundlePath(QString::fromStdString(makeBundle("Tall").string()));
    int closed = 0;
    // Goes through present and not open, as the height is followed by a real sheet window. The
    // image chooser keeps its default, the folder chooser is left empty, and neither is used here.
    EditVMView::present(vm, {{}, m_folder.path()}, &window, [&] { ++closed; });
    auto* sheet = window.findChild<QDialog*>("editVM.sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    auto* view = sheet->findChild<EditVMView*>("editVM");
    const auto wanted = [&] {
        // The wanted height is computed anew on each turn, since the reported height changes when
        // the rows replace the loading row.
        return SheetSizeConfigurator::targetHeight(view->scrollContentHeight() + EditVMView::buttonBarHeight,
                                                   sheet->windowHandle()->screen());
    };
    ASSERT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return !view->isLoading() && view->scrollContentHeight() > 0 && sheet->height() == wanted(); },
        60s))
        << sheet->height() << " instead of " << wanted();
    EXPECT_GT(view->scrollContentHeight(), 300) << "the whole form, not the loading row";
    EXPECT_EQ(sheet->minimumSize(), QSize(620, 300));
    // Runs through the view's close callback and the sheet, so it also shows that closed is called
    // once.
    sheet->findChild<QPushButton*>("editVM.cancelButton")->click();
    EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace pelko::app
