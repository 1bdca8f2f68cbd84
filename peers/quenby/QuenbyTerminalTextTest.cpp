// Every quenby command run as a user would, where every name and path it may print holds control
// characters: the home folder (and so every path below it), the VM's bundle folder, the record's
// paths, a snapshot's name and the arguments. Nothing that could retitle the terminal, move its
// cursor, add a line of its own or turn text around reaches standard output or standard error raw;
// each command shows the hostile text, escaped.
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMLockOwner.h"
#include "peers/quenby/QuenbyTestSupport.h"
#include "platform/files/FileCopier.h"
#include "platform/testing/ByteArguments.h"
#include "platform/testing/TestVolume.h"
#include "platform/text/TerminalText.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using namespace pelko::kit;
namespace fs = std::filesystem;
using pelko::testing::builtProgram;
using pelko::testing::Outcome;
using pelko::testing::runToEnd;

namespace {

// A window title set, the screen cleared, a carriage return and a line break followed by a line of
// its own, an 8-bit control sequence introducer and a right-to-left override.
const std::string hostile =
    "\x1b]0;owned\x07\x1b[2J\r\nFake: line\xc2\x9b"
    "31m\xe2\x80\xaegpj";

// The first control character in `text` that a terminal would act on, other than the line breaks
// that end lines, described; empty when there is none.
std::string rawControl(const std::string& text) {
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned byte = at(i);
        const bool c0 = (byte < 0x20 && byte != '\n') || byte == 0x7f;
        const bool c1 = byte == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f;
        const bool arabicMark = byte == 0xd8 && at(i + 1) == 0x9c;
        const bool direction =
            byte == 0xe2 && ((at(i + 1) == 0x80 && (at(i + 2) == 0x8e || at(i + 2) == 0x8f ||
                                                    (at(i + 2) >= 0xa8 && at(i + 2) <= 0xae))) ||
                             (at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9));
        if (c0 || c1 || arabicMark || direction)
            return "byte " + std::to_string(byte) + " at " + std::to_string(i);
    }
    return {};
}

// One home folder of hostile name per row, holding a copy of an installed VM whose bundle's name
// is hostile too.
struct Scene {
    fs::path home;
    fs::path library;
    fs::path bundle;
    fs::path image;
    QProcessEnvironment environment;

    Outcome run(const QStringList& arguments) const { return runToEnd(QUENBY_PATH, arguments, environment); }
    QString path(const fs::path& path) const { return QString::fromStdString(path.string()); }
    QString vm() const { return path(bundle); }
    void changeRecord(const std::function<void(VMStoredConfig&)>& change) const {
        const VMConfigStore store{VMFileLayout(bundle)};
        VMStoredConfig config = store.load();
        change(config);
        store.save(config);
    }
    // The same VM in another home folder.
    Scene movedTo(const fs::path& otherHome) const {
        Scene moved = *this;
        moved.home = otherHome;
        moved.library = otherHome / "VMs";
        moved.bundle = moved.library / bundle.filename();
        moved.environment.insert("HOME", path(otherHome));
        fs::create_directories(moved.library);
        pelko::platform::copyItem(bundle, moved.bundle);
        return moved;
    }
    void takeSnapshot(const std::string& name) const {
        std::ostringstream out;
        VMController(library).snapshot(bundle, "create", name, out);
    }
};

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

struct CommandRow {
    const char* name;
    // Runs the command (or commands) and gives what each printed.
    std::function<std::vector<Outcome>(const Scene&)> run;
};

void PrintTo(const CommandRow& row, std::ostream* out) {
    *out << row.name;
}

// "quenby start" in the background until it says the VM runs; then "quenby stop".
std::vector<Outcome> startAndStop(const Scene& s) {
    QProcess start;
    start.setProcessEnvironment(s.environment);
    start.start(QUENBY_PATH, {"start", s.vm(), "--headless"});
    std::string out;
    while (out.find("Press Ctrl-C to stop.") == std::string::npos && start.state() != QProcess::NotRunning) {
        start.waitForReadyRead(100);
        out += start.readAllStandardOutput().toStdString();
    }
    const Outcome stop = s.run({"stop", s.vm()});
    EXPECT_TRUE(start.waitForFinished(60000));
    out += start.readAllStandardOutput().toStdString();
    return {stop, {start.exitCode(), out, start.readAllStandardError().toStdString()}};
}

const CommandRow commandRows[] = {
    {"ListOfAnEmptyLibrary",
     [](const Scene& s) -> std::vector<Outcome> {
         fs::remove_all(s.library);
         return {s.run({"list"})};
     }},
    {"List", [](const Scene& s) -> std::vector<Outcome> { return {s.run({"list"})}; }},
    {"Status",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"status", s.vm()})};
     }},
    {"StatusOfAVMNotInstalled",
     [](const Scene& s) -> std::vector<Outcome> {
         s.changeRecord([](VMStoredConfig& config) { config.installed = false; });
         return {s.run({"status", s.vm()})};
     }},
    {"StatusOfTheRecordsPaths",
     [](const Scene& s) -> std::vector<Outcome> {
         s.changeRecord([&](VMStoredConfig& config) {
             config.sharedFolderPath = (s.home / ("shared" + hostile)).string();
             config.lastInstallBuild = "build" + hostile;
         });
         return {s.run({"status", s.vm()})};
     }},
    {"Create",
     [](const Scene& s) -> std::vector<Outcome> {
         return {
             s.run({"create", "New", "--restore-image", s.path(s.image), "--cpus", "1", "--memory", "1G"})};
     }},
    {"CreateFromAMissingImage",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"create", "New", "--restore-image", s.path(s.home / ("gone" + hostile + ".ipsw"))})};
     }},
    {"Install",
     [](const Scene& s) -> std::vector<Outcome> {
         s.changeRecord([](VMStoredConfig& config) { config.installed = false; });
         return {s.run({"install", s.vm()})};
     }},
    {"InstallFromTheRecordsMissingImage",
     [](const Scene& s) -> std::vector<Outcome> {
         s.changeRecord([&](VMStoredConfig& config) {
             config.restoreImagePath = (s.home / ("gone" + hostile + ".ipsw")).string();
         });
         return {s.run({"install", s.vm()})};
     }},
    {"StartWithTheRecordsMissingSharedFolder",
     [](const Scene& s) -> std::vector<Outcome> {
         s.changeRecord([&](VMStoredConfig& config) {
             config.sharedFolders = {{QUuid::createUuid(), (s.home / ("gone" + hostile)).string(), false}};
         });
         return {s.run({"start", s.vm(), "--headless"})};
     }},
    {"StartWithAMissingSharedFolderGiven",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"start", s.vm(), "--headless", "--shared-folder",
                        s.path(s.home / ("gone" + hostile)) + ":ro"})};
     }},
    {"StartOfASuspendedVM",
     [](const Scene& s) -> std::vector<Outcome> {
         s.changeRecord([](VMStoredConfig& config) { config.isSuspended = true; });
         std::ofstream(VMFileLayout(s.bundle).suspendStateURL()) << "state";
         return {s.run({"start", s.vm(), "--headless"}), s.run({"discard-suspend", s.vm()})};
     }},
    {"StartAndStop", startAndStop},
    {"StopOfAVMThatDoesNotRun",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"stop", s.vm()})};
     }},
    {"StopOfAProcessThatRunsNoVM",
     [](const Scene& s) -> std::vector<Outcome> {
         writeVMLockOwner(VMLockOwner::cli(::getpid()), s.bundle / "quenby.pid");
         return {s.run({"stop", s.vm(), "--timeout", "0"})};
     }},
    {"Rename",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"rename", s.vm(), "Renamed"})};
     }},
    // Only a volume that clones lets the clone through to its line; nothing is run without one.
    {"Clone",
     [](const Scene& s) -> std::vector<Outcome> {
         pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
         if (!volume.isMounted())
             return {};
         const Scene onVolume = s.movedTo(volume.root() / ("home" + hostile));
         return {onVolume.run({"clone", onVolume.vm(), "Copy"})};
     }},
    {"Delete",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"delete", s.vm()})};
     }},
    {"SnapshotCreate",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"snapshot", "create", s.vm(), text("snap" + hostile)})};
     }},
    {"SnapshotListRevertAndDelete",
     [](const Scene& s) -> std::vector<Outcome> {
         s.takeSnapshot("snap" + hostile);
         return {s.run({"snapshot", "list", s.vm()}),
                 s.run({"snapshot", "revert", s.vm(), text("snap" + hostile)}),
                 s.run({"snapshot", "delete", s.vm(), text("snap" + hostile)})};
     }},
    {"SnapshotThatDoesNotExist",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"snapshot", "revert", s.vm(), text("gone" + hostile)})};
     }},
    {"DiscardSuspendOfAVMNotSuspended",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"discard-suspend", s.vm()})};
     }},
    {"UnknownCommand",
     [](const Scene& s) -> std::vector<Outcome> { return {s.run({text("frob" + hostile)})}; }},
    {"WrongValue",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"stop", s.vm(), "--timeout", text("soon" + hostile)})};
     }},
    {"UnknownOption",
     [](const Scene& s) -> std::vector<Outcome> {
         return {s.run({"status", text("--x" + hostile), s.vm()})};
     }},
};

// An installed VM, made and installed once by quenby itself in a home folder of hostile name.
class QuenbyTerminalText : public ::testing::TestWithParam<CommandRow> {
protected:
    static void SetUpTestSuite() {
        s_folder = std::make_unique<QTemporaryDir>();
        s_home = fs::path(s_folder->path().toStdString()) / ("home" + hostile);
        fs::create_directories(s_home);
        const fs::path runtime = fs::path(s_folder->path().toStdString()) / "run";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        s_image = s_home / ("Test" + hostile + ".ipsw");
        QProcess maker;
        maker.start(builtProgram("pelkovm-restore-image"),
                    {QString::fromStdString(s_image.string()), "--min-cpus", "1", "--min-memory", "1G",
                     "--payload", "256K"});
        ASSERT_TRUE(maker.waitForFinished(60000));
        ASSERT_EQ(maker.exitCode(), 0);
        const QProcessEnvironment environment = environmentFor(s_home);
        const auto created =
            runToEnd(QUENBY_PATH,
                     {"create", "Template", "--restore-image", QString::fromStdString(s_image.string()),
                      "--cpus", "1", "--memory", "1G", "--disk", "20G"},
                     environment);
        ASSERT_EQ(created.exitCode, 0) << created.err;
        const auto installed = runToEnd(QUENBY_PATH, {"install", "Template"}, environment);
        ASSERT_EQ(installed.exitCode, 0) << installed.err;
    }
    static void TearDownTestSuite() { s_folder.reset(); }

    // quenby as a user runs it from a terminal in that home; the guests' private runtime folders
    // go to a folder of the test's.
    static QProcessEnvironment environmentFor(const fs::path& home) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home.string()));
        environment.remove("XDG_DATA_HOME");
        environment.insert("XDG_RUNTIME_DIR", s_folder->filePath("run"));
        return environment;
    }

    static inline std::unique_ptr<QTemporaryDir> s_folder;
    static inline fs::path s_home;
    static inline fs::path s_image;
};

TEST_P(QuenbyTerminalText, NoControlCharacterReachesTheTerminalRaw) {
    const CommandRow& row = GetParam();
    Scene scene;
    scene.home = fs::path(s_folder->path().toStdString()) / (std::string(row.name) + hostile);
    scene.library = scene.home / "VMs";
    scene.bundle = scene.library / ("VM" + hostile + ".PelkoVM");
    scene.image = s_image;
    scene.environment = environmentFor(scene.home);
    fs::create_directories(scene.library);
    pelko::platform::copyItem(s_home / "VMs/Template.PelkoVM", scene.bundle);

    const std::vector<Outcome> outcomes = row.run(scene);
    if (outcomes.empty())
        GTEST_SKIP() << "no copy-on-write volume to clone on";
    std::string printed;
    for (const Outcome& outcome : outcomes) {
        for (const std::string* stream : {&outcome.out, &outcome.err}) {
            EXPECT_EQ(rawControl(*stream), "") << *stream;
            EXPECT_EQ(stream->find("\nFake: line"), std::string::npos) << "a line of the name's making";
            EXPECT_FALSE(stream->starts_with("Fake: line"));
            printed += *stream;
        }
    }
    EXPECT_NE(printed.find(pelko::platform::terminalSafeText(hostile)), std::string::npos)
        << "the hostile text is not shown at all:\n"
        << printed;
}

// A bundle whose name is not UTF-8, holding the raw bytes a terminal may take for the 8-bit CSI and
// OSC: "quenby list" shows them escaped, and "quenby status" given the path as its bytes (as a
// shell passes it) finds the VM and shows the same.
class QuenbyNameNotUTF8 : public QuenbyTerminalText {};

TEST_F(QuenbyNameNotUTF8, IsListedEscapedAndFoundByItsPath) {
    const std::string name = "T\x9b" "31m\x9d" "0;PWNED\x07\xff";
    const fs::path home = fs::path(s_folder->path().toStdString()) / "plain-home";
    const fs::path bundle = home / "VMs" / (name + ".PelkoVM");
    fs::create_directories(bundle.parent_path());
    pelko::platform::copyItem(s_home / "VMs/Template.PelkoVM", bundle);
    const QProcessEnvironment environment = environmentFor(home);
    const std::string shown = pelko::platform::terminalSafeText(name);
    ASSERT_EQ(shown, "T\\x9b31m\\x9d0;PWNED\\x07\\xff");

    // The path's bytes reach quenby unchanged only through a shell: Qt would re-encode them.
    const std::vector<Outcome> outcomes = {
        runToEnd(QUENBY_PATH, {"list"}, environment),
        runToEnd("/bin/sh",
                 pelko::testing::shellArgumentsKeepingBytes(QUENBY_PATH, {"status", bundle.string()}),
                 environment),
    };
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        for (const std::string* stream : {&outcome.out, &outcome.err})
            for (const char raw : {'\x9b', '\x9d', '\x07', '\x1b', '\xff'})
                EXPECT_EQ(stream->find(raw), std::string::npos) << "raw byte in: " << shown;
        EXPECT_NE(outcome.out.find(shown), std::string::npos) << outcome.out << outcome.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, QuenbyTerminalText, ::testing::ValuesIn(commandRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
