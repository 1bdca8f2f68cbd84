/*
 * Checks that the bundle record survives reading and writing unchanged, that malformed text is
 * refused as a whole, and that path migration settles after one pass. Most tests start from a
 * golden file, either taken as it is or with single members altered as JSON, and then look at the
 * decoded record, the text written from it or the error message. The migration tests start from a
 * sample record in memory instead and call normalize() with a layout whose bundle path is only
 * compared as text. The tests share no state, so they can run in any order.
 */
#include "kit/bundle/VMStoredConfig.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMFileLayout.h"

#include <gtest/gtest.h>
#include <QDir>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using namespace std::chrono;

namespace {

// A complete, valid record as text, with one member replaced or removed.
std::string sparseTextWith(const std::string& key, const std::optional<nlohmann::json>& value) {
    // The two kinds of nothing differ here: std::nullopt removes the key, while nullptr becomes a
    // JSON null stored under it. The cases for a missing and a null "installed" depend on that.
    auto object = nlohmann::json::parse(readText(testDataFile("config-sparse.json")));
    if (value)
        object[key] = *value;
    else
        object.erase(key);
    return object.dump();
}

}  // namespace

TEST(VMStoredConfig, GoldenFilesRoundTripByteForByte) {
    // Comparing the text instead of the parsed values also pins down key order, indentation, slash
    // escapes and number formats. A change to any of these would alter the files that are shared
    // with other readers.
    for (const char* name : {"config-full.json", "config-sparse.json"}) {
        const std::string golden = readText(testDataFile(name));
        EXPECT_EQ(VMStoredConfig::decodeJSON(golden).encodeJSON(), golden) << name;
    }
}

TEST(VMStoredConfig, DecodesEveryFieldOfTheFullGoldenFile) {
    const auto config = VMStoredConfig::decodeJSON(readText(testDataFile("config-full.json")));
    EXPECT_EQ(config.createdAt, sys_days(2025y / 3 / 1) + 9h + 30min);
    // One second before the epoch, 1969-12-31T23:59:59, so the time count is negative.
    EXPECT_EQ(config.lastInstallDate, sys_days(1970y / 1 / 1) - 1s);
    // The largest unsigned 64-bit value would be damaged by a detour through a signed integer or a
    // double.
    EXPECT_EQ(config.diskBytes, UINT64_MAX);
    EXPECT_EQ(config.diskPath, "images/disk.img");
    // The two escaped bytes are "Ü" in UTF-8. The literal is split after them because "b" and "e"
    // are hexadecimal digits and would otherwise be read as part of the escape.
    EXPECT_EQ(config.restoreImagePath,
              "/Users/someone/Downloads/\xC3\x9C"
              "ber Image.ipsw");
    // Decoding alone keeps the old name, which the file stores under "name"; only normalize()
    // drops it.
    EXPECT_EQ(config.legacyName, "Old Name");
    EXPECT_EQ(config.networkConfig, (NetworkConfig{NetworkMode::bridged, "en0"}));
    // A fatal check, since the indexing below would run past the end of a shorter list.
    ASSERT_EQ(config.portForwards.size(), 2u);
    EXPECT_EQ(config.portForwards[0],
              (PortForwardConfig{QUuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"), 65535, 8080, true}));
    ASSERT_EQ(config.sharedFolders.size(), 1u);
    EXPECT_EQ(config.sharedFolders[0].path, "/home/someone/Projects");
    // The optional must hold false; an absent value would not compare equal to it.
    EXPECT_EQ(config.windowFullScreen, false);
    // 2^32 - 1, the largest display number that fits the field.
    EXPECT_EQ(config.windowDisplayID, 4294967295u);
    // A quarter has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(config.windowX, -12.25);
}

TEST(VMStoredConfig, MissingDefaultedKeysReadAsEmptyAndAreWrittenBack) {
    auto object = nlohmann::json::parse(readText(testDataFile("config-sparse.json")));
    // The first three keys have a default to fall back on. "windowFullScreen" has none and must
    // stay absent, both in the record and in the text written from it.
    for (const char* key : {"sharedFolders", "portForwards", "isSuspended", "windowFullScreen"})
        object.erase(key);
    const auto config = VMStoredConfig::decodeJSON(object.dump());
    EXPECT_TRUE(config.sharedFolders.empty());
    EXPECT_TRUE(config.portForwards.empty());
    EXPECT_FALSE(config.isSuspended);
    EXPECT_FALSE(config.windowFullScreen.has_value());

    // Parsed again so that the checks concern keys and values, not layout.
    const auto written = nlohmann::json::parse(config.encodeJSON());
    EXPECT_EQ(written["sharedFolders"], nlohmann::json::array());
    EXPECT_EQ(written["portForwards"], nlohmann::json::array());
    EXPECT_EQ(written["isSuspended"], false);
    EXPECT_FALSE(written.contains("windowFullScreen"));
}

TEST(VMStoredConfig, NullOptionalsReadAsAbsentAndUnknownKeysAreDropped) {
    auto object = nlohmann::json::parse(readText(testDataFile("config-sparse.json")));
    // One null for a plain optional and one for a list with a default: the first must read as
    // absent, the second as an empty list.
    object["macAddress"] = nullptr;
    object["sharedFolders"] = nullptr;
    object["somethingNew"] = "ignored";
    // "legacyName" is the name of the C++ member, while the stored key is "name". This key must
    // therefore be ignored like any other unknown one.
    object["legacyName"] = "not a key";
    const auto config = VMStoredConfig::decodeJSON(object.dump());
    EXPECT_FALSE(config.macAddress.has_value());
    EXPECT_FALSE(config.legacyName.has_value());
    const std::string written = config.encodeJSON();
    EXPECT_EQ(written.find("somethingNew"), std::string::npos);
    EXPECT_EQ(written.find("legacyName"), std::string::npos);
    EXPECT_EQ(written.find("macAddress"), std::string::npos);
}

TEST(VMStoredConfig, ReadsUnescapedSlashesAndLowerCaseUUIDs) {
    auto object = nlohmann::json::parse(readText(testDataFile("config-sparse.json")));
    // The outer braces make a list of one element, and the pairs of a string and a value inside
    // them become the members of an object.
    object["portForwards"] = {{{"id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
                               {"hostPort", 1},
                               {"guestPort", 2},
                               {"enabled", true}}};
    const std::string text = object.dump();  // nlohmann writes "/" unescaped
    // Confirms the premise: if the slashes were escaped in this text, the test would pass without
    // having tried unescaped ones.
    ASSERT_NE(text.find("\"/images/UniversalMac.ipsw\""), std::string::npos);
    const auto config = VMStoredConfig::decodeJSON(text);
    EXPECT_EQ(config.restoreImagePath, "/images/UniversalMac.ipsw");
    // The identifier went in with lower-case letters and must come out in upper case.
    EXPECT_NE(config.encodeJSON().find("\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""), std::string::npos);
}

TEST(VMStoredConfig, EveryMalformedFileFailsAsAWhole) {
    const nlohmann::json goodForward = {{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                        {"hostPort", 80},
                                        {"guestPort", 80},
                                        {"enabled", true}};
    // Puts an intact forward before the broken one, so the message has to name the right element:
    // a bad host port must be reported as 'portForwards[1].hostPort', not with index 0.
    auto forwardWith = [&](const char* key, nlohmann::json value) {
        auto forward = goodForward;
        forward[key] = std::move(value);
        return nlohmann::json::array({goodForward, forward});
    };
    // Each case pairs a broken text with a part of the message that it must cause, mostly the
    // quoted path of the offending member. Several values lie just past a limit:
    // 18446744073709551616.0 is 2^64, written as a double because no 64-bit integer holds it, and
    // 4294967296 is 2^32, one more than the display number allows. The value 4.0 is whole but is
    // written with a fraction part, so it does not pass as an integer. 1e400 exceeds the range of
    // a double and already fails in the parser.
    struct Case {
        const char* what;
        std::string text;
        const char* messagePart;
    } cases[] = {
        {"not JSON", "{\"version\": 1,", "not valid JSON"},
        {"not an object", "[1, 2]", "top level"},
        {"empty text", "", "not valid JSON"},
        {"missing installed", sparseTextWith("installed", std::nullopt), "'installed'"},
        {"null installed", sparseTextWith("installed", nullptr), "'installed'"},
        {"missing sharedFolderReadOnly", sparseTextWith("sharedFolderReadOnly", std::nullopt),
         "'sharedFolderReadOnly'"},
        {"missing createdAt", sparseTextWith("createdAt", std::nullopt), "'createdAt'"},
        {"string cpus", sparseTextWith("cpus", "4"), "'cpus'"},
        {"fractional cpus", sparseTextWith("cpus", 4.0), "'cpus'"},
        {"negative memory", sparseTextWith("memoryBytes", -1), "unsigned 64-bit"},
        {"memory beyond 64 bits", sparseTextWith("memoryBytes", 18446744073709551616.0), "'memoryBytes'"},
        {"cpus beyond signed 64 bits", sparseTextWith("cpus", UINT64_MAX), "signed 64-bit"},
        {"display beyond 32 bits", sparseTextWith("windowDisplayID", 4294967296ULL), "unsigned 32-bit"},
        {"number as Boolean", sparseTextWith("installed", 1), "'installed'"},
        {"string as double", sparseTextWith("windowWidth", "800"), "'windowWidth'"},
        {"date without zone", sparseTextWith("createdAt", "2025-03-01T09:30:00"), "ISO-8601"},
        {"date with fraction", sparseTextWith("createdAt", "2025-03-01T09:30:00.5Z"), "ISO-8601"},
        {"impossible date", sparseTextWith("createdAt", "2025-02-30T09:30:00Z"), "ISO-8601"},
        {"date as number", sparseTextWith("modifiedAt", 1700000000), "'modifiedAt'"},
        {"bad install date", sparseTextWith("lastInstallDate", "yesterday"), "'lastInstallDate'"},
        {"unknown mode", sparseTextWith("networkConfig", nlohmann::json::object({{"mode", "host"}})),
         "'networkConfig.mode'"},
        {"network not an object", sparseTextWith("networkConfig", "nat"), "'networkConfig'"},
        {"host port 70000", sparseTextWith("portForwards", forwardWith("hostPort", 70000)),
         "'portForwards[1].hostPort'"},
        {"negative guest port", sparseTextWith("portForwards", forwardWith("guestPort", -1)),
         "'portForwards[1].guestPort'"},
        {"forward without enabled", sparseTextWith("portForwards", forwardWith("enabled", nullptr)),
         "'portForwards[1].enabled'"},
        {"malformed UUID",
         sparseTextWith("portForwards", forwardWith("id", "6F9619FF8B86D011B42D00C04FC964FF")),
         "'portForwards[1].id'"},
        {"braced UUID",
         sparseTextWith("portForwards", forwardWith("id", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}")),
         "'portForwards[1].id'"},
        {"folders not a list", sparseTextWith("sharedFolders", nlohmann::json::object()), "'sharedFolders'"},
        {"folder without path",
         sparseTextWith("sharedFolders",
                        nlohmann::json::array({nlohmann::json::object(
                            {{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}, {"readOnly", true}})})),
         "'sharedFolders[0].path'"},
        {"number overflow", "{\"version\": 1e400}", "not valid JSON"},
        {"invalid UTF-8", "{\"diskPath\": \"\xFF\"}", "not valid JSON"},
    };
    for (const auto& c : cases) {
        try {
            VMStoredConfig::decodeJSON(c.text);
            // Not fatal, so the remaining cases still run. This line is reached only if the call
            // above did not throw.
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const JSONCodingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos)
                << c.what << ": " << error.what();
            // Messages are whole sentences, so each must end with a full stop.
            EXPECT_EQ(std::string(error.what()).back(), '.') << c.what;
        }
    }
}

TEST(VMStoredConfig, DeeplyNestedJunkIsAnErrorNotACrash) {
    // The brackets balance, so the text is well-formed JSON and the refusal can't come from a
    // syntax error. With 200000 levels, code that recursed once per level could run out of stack
    // instead of throwing.
    const std::string text = "{\"version\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_THROW(VMStoredConfig::decodeJSON(text), JSONCodingError);
}

TEST(VMStoredConfig, TextThatIsNotUTF8CannotBeWritten) {
    auto config = sampleConfig();
    // The byte 0xFF does not occur in valid UTF-8.
    config.iconMode = "\xFF";
    EXPECT_THROW(config.encodeJSON(), JSONCodingError);
    // Removes the first cause, so that the second exception can only come from the infinite width.
    config.iconMode.reset();
    // JSON has no notation for infinity, and nlohmann::json would write null in its place. The
    // encoder has to refuse the value, or the width would be lost without notice.
    config.windowWidth = std::numeric_limits<double>::infinity();
    EXPECT_THROW(config.encodeJSON(), JSONCodingError);
}

TEST(VMStoredConfig, NormalizeMigratesPathsAndIsIdempotent) {
    // Asked of Qt at run time, so the expected paths fit whichever user runs the tests.
    const std::string home = QDir::homePath().toStdString();
    const VMFileLayout layout("/library/VMs/Dev.PelkoVM");
    // Both functions are plain pointers, so the lambdas can't capture anything; that is why the
    // home folder is handed to the check as an argument. A case expects a change unless it ends
    // with false.
    struct Case {
        const char* what;
        void (*change)(VMStoredConfig&);
        void (*check)(const VMStoredConfig&, const std::string& home);
        bool changes = true;
    } cases[] = {
        {"moved bundle: absolute disk path of the old place",
         [](VMStoredConfig& c) { c.diskPath = "/old/place/Dev.PelkoVM/disk.img"; },
         [](const VMStoredConfig& c, const std::string&) { EXPECT_EQ(c.diskPath, "disk.img"); }},
        {"absolute path in a subfolder of the bundle",
         [](VMStoredConfig& c) { c.diskPath = "/library/VMs/Dev.PelkoVM/images/disk.img"; },
         [](const VMStoredConfig& c, const std::string&) { EXPECT_EQ(c.diskPath, "images/disk.img"); }},
        {"unstandardized path inside the bundle",
         [](VMStoredConfig& c) {
             // The standard form is "/library/VMs/Dev.PelkoVM/HardwareModel.bin". Only after that
             // step does the path begin with the bundle's own.
             c.hardwareModelPath = "/library/VMs/../VMs/Dev.PelkoVM//HardwareModel.bin";
         },
         [](const VMStoredConfig& c, const std::string&) {
             EXPECT_EQ(c.hardwareModelPath, "HardwareModel.bin");
         }},
        {"a sibling bundle whose name extends this one",
         [](VMStoredConfig& c) { c.auxiliaryStoragePath = "/library/VMs/Dev.PelkoVM2/AuxiliaryStorage.bin"; },
         [](const VMStoredConfig& c, const std::string&) {
             // A comparison without the closing slash would take this path for an inside one and
             // leave "2/AuxiliaryStorage.bin".
             EXPECT_EQ(c.auxiliaryStoragePath, "AuxiliaryStorage.bin");
         }},
        {"machine-file path with a tilde stays",
         [](VMStoredConfig& c) { c.machineIdentifierPath = "~/MachineIdentifier.bin"; },
         [](const VMStoredConfig& c, const std::string&) {
             // Machine files are rewritten only if they begin with a slash, so the tilde is not
             // expanded, unlike in the restore image path of the next case.
             EXPECT_EQ(c.machineIdentifierPath, "~/MachineIdentifier.bin");
         },
         false},
        {"restore image under the home", [](VMStoredConfig& c) { c.restoreImagePath = "~/Downloads/a.ipsw"; },
         [](const VMStoredConfig& c, const std::string& home) {
             EXPECT_EQ(c.restoreImagePath, home + "/Downloads/a.ipsw");
         }},
        {"restore image with a .. component",
         [](VMStoredConfig& c) { c.restoreImagePath = "/images/old/../UniversalMac.ipsw"; },
         [](const VMStoredConfig& c, const std::string&) {
             EXPECT_EQ(c.restoreImagePath, "/images/UniversalMac.ipsw");
         }},
        {"legacy and listed shared folders",
         [](VMStoredConfig& c) {
             // Two repairs in one value: the tilde is expanded and the trailing slash goes away.
             c.sharedFolderPath = "~/share/";
             c.sharedFolders = {{QUuid::createUuid(), "/srv/./data", false}};
         },
         [](const VMStoredConfig& c, const std::string& home) {
             EXPECT_EQ(c.sharedFolderPath, home + "/share");
             EXPECT_EQ(c.sharedFolders[0].path, "/srv/data");
         }},
        {"legacy name", [](VMStoredConfig& c) { c.legacyName = "Dev"; },
         [](const VMStoredConfig& c, const std::string&) { EXPECT_FALSE(c.legacyName.has_value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = sampleConfig();
        c.change(config);
        // The sample record is already normalized for this layout, so the result reflects the
        // case's own change and nothing else.
        EXPECT_EQ(config.normalize(layout), c.changes);
        c.check(config, home);
        const auto once = config;
        // The second pass must both report no change and leave the record equal to the copy taken
        // after the first.
        EXPECT_FALSE(config.normalize(layout));
        EXPECT_EQ(config, once);
    }
}

TEST(VMStoredConfig, NormalizeLeavesANormalizedRecordAlone) {
    // Also supports the table above: if the sample itself needed migrating, every case there would
    // report a change.
    auto config = sampleConfig();
    const auto before = config;
    EXPECT_FALSE(config.normalize(VMFileLayout("/library/VMs/Dev.PelkoVM")));
    EXPECT_EQ(config, before);
}
