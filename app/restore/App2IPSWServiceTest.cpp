/*
 * Runs the restore-image service against a local feed server and the cache folder of the fixture.
 * The feed tests build property lists from small text helpers, serve them, fetch them and compare
 * the outcome, flattened to one line per entry, with the expected lines. The other tests call the
 * service directly and check both what it returns and what is left in the folder or the defaults.
 * Services built a second time over the same defaults show what was really stored.
 */
#include "app/restore/App2IPSWService.h"

#include "app/restore/FeedServerTestSupport.h"
#include "app/restore/IPSWError.h"
#include "app/restore/RestoreServiceTestSupport.h"
#include "platform/testing/ScopedEnvironment.h"

#include <QDir>
#include <QFile>

#include <filesystem>

namespace pelko::app {
namespace {

using testing::FeedServer;
using testing::RestoreServiceTest;

QByteArray plist(const QByteArray& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + inner + "</plist>\n";
}

// The arguments are whole XML elements, not bare values, so a case can put an integer or a boolean
// where text belongs. An empty checksum leaves its key out, and nested XML goes inside the
// dictionary after its own keys.
QByteArray entry(const QByteArray& url, const QByteArray& version = "<string>15.1</string>",
                 const QByteArray& build = "<string>24B83</string>", const QByteArray& sha = {},
                 const QByteArray& nested = {}) {
    QByteArray dict = "<dict><key>FirmwareURL</key>" + url + "<key>ProductVersion</key>" + version +
                      "<key>BuildVersion</key>" + build;
    if (!sha.isEmpty())
        dict += "<key>FirmwareSHA1</key>" + sha;
    return dict + nested + "</dict>";
}

QByteArray url(const char* name) {
    return QByteArray("<string>https://images.pelkovm.org/") + name + "</string>";
}

// Flattens each entry to version, build, file name and checksum, with "-" for a missing checksum,
// so one comparison covers both content and order: version 15.1, build 24B83 and a.ipsw without a
// checksum give "15.1|24B83|a.ipsw|-".
QStringList describe(const std::vector<App2IPSWFeedEntry>& entries) {
    QStringList lines;
    for (const auto& e : entries)
        lines << e.productVersion + "|" + e.buildVersion + "|" + e.fileName() + "|" +
                     e.firmwareSHA1.value_or("-");
    return lines;
}

struct FeedCase {
    const char* name;
    QByteArray body;
    QStringList expected;
};

// An entry nested inside another entry counts as well as the outer one. Of two entries with the
// same address, version and build the later wins, so "bbb" replaces "aaa". An integer as checksum
// costs only the checksum, while a wrong type for address, version or build drops the entry.
TEST_F(RestoreServiceTest, FeedsAreParsedMergedAndOrdered) {
    const FeedCase cases[] = {
        {"nested entries",
         plist("<dict><key>All</key><array>" +
               entry(url("outer.ipsw"), "<string>14.0</string>", "<string>23A1</string>", {},
                     "<key>Inner</key><array>" + entry(url("inner.ipsw"), "<string>13.0</string>") +
                         "</array>") +
               "</array></dict>"),
         {"14.0|23A1|outer.ipsw|-", "13.0|24B83|inner.ipsw|-"}},
        {"duplicates keep the last one met",
         plist("<array>" +
               entry(url("a.ipsw"), {"<string>15.1</string>"}, {"<string>24B83</string>"},
                     "<string>aaa</string>") +
               entry(url("a.ipsw"), {"<string>15.1</string>"}, {"<string>24B83</string>"},
                     "<string>bbb</string>") +
               "</array>"),
         {"15.1|24B83|a.ipsw|bbb"}},
        {"wrong types",
         plist("<array>" +
               entry(url("number-sha.ipsw"), "<string>15.1</string>", "<string>24B83</string>",
                     "<integer>7</integer>") +
               entry("<integer>5</integer>") + entry(url("v.ipsw"), "<integer>15</integer>") +
               entry(url("b.ipsw"), "<string>15.1</string>", "<true/>") + "</array>"),
         {"15.1|24B83|number-sha.ipsw|-"}},
        {"order",
         plist("<array>" + entry(url("v15.ipsw"), "<string>15</string>") +
               entry(url("v1501.ipsw"), "<string>15.0.1</string>") +
               entry(url("v151.ipsw"), "<string>15.1</string>") +
               entry(url("B.ipsw"), "<string>14.0</string>", "<string>9A1</string>") +
               entry(url("a.ipsw"), "<string>14.0</string>", "<string>9A1</string>") +
               entry(url("old-build.ipsw"), "<string>14.0</string>", "<string>24A1</string>") + "</array>"),
         {"15.1|24B83|v151.ipsw|-", "15.0.1|24B83|v1501.ipsw|-", "15|24B83|v15.ipsw|-", "14.0|9A1|a.ipsw|-",
          "14.0|9A1|B.ipsw|-", "14.0|24A1|old-build.ipsw|-"}},
        {"unsafe names and addresses are skipped",
         plist("<array>" + entry("<string>https://images.pelkovm.org/..</string>") +
               entry("<string>https://images.pelkovm.org/dir/</string>") +
               entry("<string>https://images.pelkovm.org/a%2Fb.ipsw</string>") + entry(url("x.dmg")) +
               entry(url(".hidden.ipsw")) + entry("<string>ftp://images.pelkovm.org/f.ipsw</string>") +
               entry("<string>http://images.pelkovm.org/plain.ipsw</string>") +
               entry("<string>/relative.ipsw</string>") +
               entry("<string>http://127.0.0.1:9/local.ipsw</string>") + entry(url("kept.ipsw")) +
               "</array>"),
         {"15.1|24B83|kept.ipsw|-", "15.1|24B83|local.ipsw|-"}},
        {"no entries", plist("<dict><key>Other</key><string>x</string></dict>"), {}},
    };
    FeedServer server;
    for (const FeedCase& c : cases) {
        // The same file is rewritten for each case, so the fetch has to return the new body and
        // not one read earlier.
        server.writeFile("feed.xml", c.body);
        auto result = fetch(server.url("feed.xml"));
        // A feed without entries must succeed with an empty list; it is not a failure.
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.errorMessage();
        EXPECT_EQ(describe(result.value()), c.expected) << c.name;
    }
}

TEST_F(RestoreServiceTest, FeedFailuresCarryTheirCodes) {
    FeedServer server;
    QByteArray deep;
    // Wraps the list 100 times, giving well-formed XML that can be refused only for its depth.
    for (int i = 0; i < 100; ++i)
        deep = "<array>" + deep + "</array>";
    server.writeFile("deep.xml", plist(deep));
    server.writeFile("empty.xml", "");
    // The text alone is 17 * 1024 * 1024 = 17,825,792 bytes; the list around it is valid, so size
    // is the reason for the refusal.
    server.writeFile("large.xml", plist("<string>" + QByteArray(17 * 1024 * 1024, 'x') + "</string>"));
    server.writeFile("feed.xml", plist("<array/>"));
    struct FailureCase {
        const char* name;
        const char* file;
        const char* faults;
        // No value means the failure must be a PropertyListError, which carries no IPSWError code.
        std::optional<IPSWError::Code> code;
    };
    const FailureCase cases[] = {
        {"404", "missing.xml", "", IPSWError::invalidFeedResponse},
        {"500", "feed.xml", "status=500", IPSWError::invalidFeedResponse},
        {"too deep", "deep.xml", "", IPSWError::invalidFeedResponse},
        {"too large", "large.xml", "", IPSWError::invalidFeedResponse},
        {"empty body", "empty.xml", "", std::nullopt},
    };
    for (const FailureCase& c : cases) {
        // Set on every round, also to the empty text, so that the status 500 of one case does not
        // reach the cases after it.
        server.setFaults(c.faults);
        auto result = fetch(server.url(c.file));
        ASSERT_FALSE(result.ok()) << c.name;
        // Throwing the stored failure again reveals its type. Each handler also checks the
        // expected code, so the wrong type fails too: an IPSWError for the empty body would be
        // compared with no code at all.
        try {
            result.rethrowIfFailure();
        } catch (const IPSWError& error) {
            EXPECT_EQ(std::optional(error.code()), c.code) << c.name;
            EXPECT_EQ(error.domain(), "App2IPSW");
        } catch (const PropertyListError&) {
            EXPECT_FALSE(c.code) << c.name;
        }
    }
}

TEST_F(RestoreServiceTest, FeedAddressesAreValidated) {
    constexpr const char* invalid = "Enter a valid HTTP or HTTPS URL for the IPSW feed.";
    constexpr const char* remoteHTTP =
        "Plain HTTP is accepted only for a feed on this computer; use an HTTPS URL for the IPSW feed.";
    struct AddressCase {
        const char* text;
        const char* expected;  // null: refused with code 1 and `refusal`
        const char* refusal = nullptr;
    };
    // Surrounding white space is trimmed and the scheme comes back in lower case. The upper-case
    // HTTP address must get the message about remote hosts, which shows that the scheme is
    // compared without regard to case.
    const AddressCase cases[] = {
        {"  https://feed.example.org/ipsw.xml\n", "https://feed.example.org/ipsw.xml"},
        {"HTTPS://feed.example.org/ipsw.xml", "https://feed.example.org/ipsw.xml"},
        {"http://127.0.0.1:8080/ipsw.xml", "http://127.0.0.1:8080/ipsw.xml"},
        {"http://localhost/ipsw.xml", "http://localhost/ipsw.xml"},
        {"http://feed.example.org/ipsw.xml", nullptr, remoteHTTP},
        {"HTTP://example.com/ipsw.xml", nullptr, remoteHTTP},
        {"ftp://feed.example.org/ipsw.xml", nullptr, invalid},
        {"feed.example.org/ipsw.xml", nullptr, invalid},
        {"http://", nullptr, invalid},
        {"", nullptr, invalid},
    };
    for (const AddressCase& c : cases) {
        if (c.expected) {
            EXPECT_EQ(App2IPSWService::validateFeedURL(c.text).toString(), c.expected) << c.text;
            continue;
        }
        try {
            App2IPSWService::validateFeedURL(c.text);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // addresses run.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const IPSWError& error) {
            EXPECT_EQ(error.code(), IPSWError::invalidFeedURL);
            EXPECT_STREQ(error.what(), c.refusal) << c.text;
        }
    }
}

TEST_F(RestoreServiceTest, StartUpTakesOnlyAcceptedAddressesAndTheEnvironmentOverride) {
    // Written straight into the defaults, past setFeedURL, so the constructor itself has to refuse
    // the ftp address and fall back to the default feed.
    m_defaults->setString(App2IPSWService::feedURLKey, "ftp://feed.example.org/ipsw.xml");
    EXPECT_EQ(App2IPSWService(*m_defaults).feedURL(), App2IPSWService::defaultFeedURL());
    m_defaults->setString(App2IPSWService::feedURLKey, "https://feed.example.org/ipsw.xml");
    EXPECT_EQ(App2IPSWService(*m_defaults).feedURL().toString(), "https://feed.example.org/ipsw.xml");
    {
        // The service is built while the variable is set, and its address must win over the stored
        // one.
        pelko::testing::ScopedEnvironment override(App2IPSWService::feedURLEnvironmentVariable,
                                                   "http://127.0.0.1:9/ipsw.xml");
        App2IPSWService service(*m_defaults);
        EXPECT_EQ(service.feedURL().toString(), "http://127.0.0.1:9/ipsw.xml");
    }
    // The override must not have been written back: the defaults still hold the address from
    // before the block.
    EXPECT_EQ(m_defaults->stringValue(App2IPSWService::feedURLKey), "https://feed.example.org/ipsw.xml");
    m_service->setFeedURL(QUrl("https://other.example.org/ipsw.xml"));
    EXPECT_EQ(App2IPSWService(*m_defaults).feedURL().toString(), "https://other.example.org/ipsw.xml");
}

TEST_F(RestoreServiceTest, CacheListingKeepsOnlyPlainIPSWFiles) {
    // Listing a missing folder gives an empty list and creates the folder, which the files written
    // below depend on.
    QDir(cacheFolder()).removeRecursively();
    EXPECT_TRUE(m_service->listCachedImages().empty());
    EXPECT_TRUE(QDir(cacheFolder()).exists());
    for (const char* name : {"X.IPSW", "a.ipsw", ".hidden.ipsw", "a.ipsw.download", "notes.txt"}) {
        QFile file(cachePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("12345");
    }
    // A folder with a matching name must not be listed as an image.
    QDir(cacheFolder()).mkdir("b.ipsw");
    QStringList names;
    for (const auto& image : m_service->listCachedImages()) {
        names << image.fileName();
        EXPECT_EQ(image.sizeBytes, 5);
    }
    // The order ignores case; a plain comparison of characters would put the capital X first.
    EXPECT_EQ(names, (QStringList{"a.ipsw", "X.IPSW"}));
}

TEST_F(RestoreServiceTest, ImportCopiesUnderItsNameAndLeavesNothingOnFailure) {
    QTemporaryDir outside;
    const QString source = outside.filePath("x.IPSW");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("image");
    file.close();
    const App2IPSWCachedImage imported = m_service->importIPSWCopy(source);
    EXPECT_EQ(imported.fileName(), "x.IPSW");
    EXPECT_EQ(imported.sizeBytes, 5);
    EXPECT_TRUE(QFile::exists(source));

    // Opening for writing empties the source, which then holds 13 bytes. A size of 5 from the next
    // import proves that the first copy was kept.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("changed image");
    file.close();
    EXPECT_EQ(m_service->importIPSWCopy(source).sizeBytes, 5)
        << "a second import keeps the file already there";

    EXPECT_THROW(m_service->importIPSWCopy(outside.filePath("missing.ipsw")),
                 std::filesystem::filesystem_error);
    // Hidden files are included, so a leftover temporary copy of the failed import would show up
    // here.
    EXPECT_EQ(QDir(cacheFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{"x.IPSW"});

    // A plain file stands where the parent of the cache folder would be, so that folder can't be
    // created.
    QFile blocker(m_home.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    m_defaults->setString(App2IPSWService::cacheDirectoryKey, m_home.filePath("blocker/cache"));
    App2IPSWService blocked(*m_defaults);
    try {
        // The code for a wrong file type is expected although the folder can't be created and
        // x.dmg does not exist, so the suffix must be checked before either is touched.
        blocked.importIPSWCopy(outside.filePath("x.dmg"));
        ADD_FAILURE() << "a .dmg was imported";
    } catch (const IPSWError& error) {
        EXPECT_EQ(error.code(), IPSWError::onlyIPSWImport);
    }
}

TEST_F(RestoreServiceTest, DeleteRemovesEveryFileOfTheNameAndRefusesOtherNames) {
    QFile partial(cachePath("a.ipsw.download"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.close();
    EXPECT_EQ(m_service->partialDownloadSize("a.ipsw"), std::nullopt)
        << "an empty partial file counts as none";
    m_service->deleteCachedImage("a.ipsw");
    EXPECT_FALSE(QFile::exists(cachePath("a.ipsw.download")));
    // Deleting a name that has no files must not throw.
    m_service->deleteCachedImage("never-there.ipsw");
    // Names with a separator, an empty name, another suffix and the parent folder are all refused,
    // which keeps deletion inside the cache folder.
    for (const char* name : {"../a.ipsw", "", "a/b.ipsw", "x.dmg", ".."})
        EXPECT_THROW(m_service->deleteCachedImage(name), std::invalid_argument) << name;
}

TEST_F(RestoreServiceTest, AFolderThatCannotBeCreatedKeepsThePreviousOne) {
    QFile blocker(m_home.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    EXPECT_THROW(m_service->setCacheDirectory(m_home.filePath("blocker/cache")),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(m_service->cacheDirectory(), cacheFolder());
    // The path is cleaned before use: "other//./cache" becomes "other/cache", both in the service
    // and in the defaults.
    m_service->setCacheDirectory(m_home.filePath("other//./cache"));
    EXPECT_EQ(m_service->cacheDirectory(), m_home.filePath("other/cache"));
    EXPECT_EQ(m_defaults->stringValue(App2IPSWService::cacheDirectoryKey), m_home.filePath("other/cache"));
}

}  // namespace
}  // namespace pelko::app
