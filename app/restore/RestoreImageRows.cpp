/*
 * Joins the feed's entries with what the cache folder holds into one list of rows. Feed rows come
 * first in feed order, each marked as downloaded, unverified, partial or absent by its file name.
 * Complete images that no feed entry names follow, sorted by name. The file name is the key
 * throughout, so a feed entry and a file belong together only if their names are equal.
 */
#include "app/restore/RestoreImageRows.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace pelko::app {

namespace {

// "a.b.ipsw" gives "a.b". A name with no dot, or whose only dot comes first, such as ".ipsw", is
// returned whole, so the stem is empty only for an empty name.
QString stemOf(const QString& filename) {
    const int dot = filename.lastIndexOf('.');
    const QString stem = dot > 0 ? filename.left(dot) : QString();
    return stem.isEmpty() ? filename : stem;
}

bool fileNameLess(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

}  // namespace

std::vector<App2RestoreImage> restoreImageRows(const std::vector<App2IPSWFeedEntry>& entries,
                                               const QString& cacheDirectory, int hostMajorVersion) {
    using Store = App2RestoreImageStore;
    // The hash serves the lookup by name; the listing itself is kept for the orphans, because a
    // hash has no stable order.
    QHash<QString, App2IPSWCachedImage> cached;
    const std::vector<App2IPSWCachedImage> listing = App2IPSWService::listCachedImages(cacheDirectory);
    for (const App2IPSWCachedImage& image : listing)
        cached.insert(image.fileName(), image);

    // One look at the folder: only the names it holds are looked at closer.
    const QStringList names =
        QDir(cacheDirectory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Two lookups in this set per missing image replace questions to the file system, which
    // matters when the feed is long and the folder nearly empty.
    const QSet<QString> present(names.cbegin(), names.cend());

    std::vector<App2RestoreImage> rows;
    rows.reserve(entries.size());
    QSet<QString> feedNames;
    for (const App2IPSWFeedEntry& entry : entries) {
        App2RestoreImage row;
        row.filename = entry.fileName();
        // The first match wins: a complete image hides an unverified one, and that hides a partial
        // one. At most one of the three flags is therefore set on a row.
        if (const auto found = cached.constFind(row.filename); found != cached.constEnd()) {
            row.isDownloaded = true;
            row.sizeDescription = Store::completeSizeText(found->sizeBytes);
        } else if (const auto unverified =
                       present.contains(row.filename + ".unverified")
                           ? App2IPSWService::unverifiedDownloadSize(cacheDirectory, row.filename)
                           : std::nullopt) {
            // Left by a run that ended before the user answered the failed check.
            row.hasUnverifiedDownload = true;
            row.sizeDescription = Store::unverifiedSizeText(*unverified);
        } else {
            // The size may be none even if the name was present; the row then counts as not
            // started, with 0 partial bytes.
            const auto partial = present.contains(row.filename + ".download")
                                     ? App2IPSWService::partialDownloadSize(cacheDirectory, row.filename)
                                     : std::nullopt;
            row.hasPartialDownload = partial.has_value();
            row.partialBytes = partial.value_or(0);
            row.sizeDescription = Store::partialSizeText(partial);
        }
        row.id = entry.id();
        row.name = QString("macOS %1 (%2)").arg(entry.productVersion, entry.buildVersion);
        row.version = entry.productVersion;
        row.build = entry.buildVersion;
        row.firmwareURL = entry.firmwareURL;
        row.firmwareSHA1 = entry.firmwareSHA1;
        row.compatibilityWarning = entry.compatibilityWarning(hostMajorVersion);
        // Must come before the move on the next line, which may leave the row's file name empty.
        // Names are collected for every entry, downloaded or not.
        feedNames.insert(row.filename);
        rows.push_back(std::move(row));
    }
    std::vector<App2RestoreImage> orphans;
    for (const App2IPSWCachedImage& image : listing)
        if (!feedNames.contains(image.fileName()))
            orphans.push_back(orphanImageRow(image, hostMajorVersion));
    // The comparison ignores case, so names that differ only in case are equal to it; the stable
    // sort leaves those in listing order.
    std::stable_sort(orphans.begin(), orphans.end(),
                     [](const auto& a, const auto& b) { return fileNameLess(a.filename, b.filename); });
    rows.insert(rows.end(), orphans.begin(), orphans.end());
    return rows;
}

App2RestoreImage orphanImageRow(const App2IPSWCachedImage& image, int hostMajorVersion) {
    App2RestoreImage row;
    row.filename = image.fileName();
    // The name is the only source here, as there is no feed entry. If it yields no version, the
    // row is titled with the file's stem instead.
    if (const auto guess = App2RestoreImageStore::guessVersionAndBuild(row.filename)) {
        row.version = guess->first;
        row.build = guess->second;
        row.name = QString("macOS %1 (%2)").arg(row.version, row.build);
    } else {
        row.version = "Unknown";
        row.build = "Unknown";
        row.name = stemOf(row.filename);
    }
    row.compatibilityWarning = compatibilityWarningFor(majorVersionOf(row.version), hostMajorVersion);
    // Built from the file name, so the id stays the same from one listing to the next and the list
    // can match the row to its earlier self.
    row.id = "cached:" + row.filename;
    row.sizeDescription = App2RestoreImageStore::completeSizeText(image.sizeBytes);
    row.isDownloaded = true;
    // With no feed address to give, the row points to the cached file itself.
    row.firmwareURL = image.fileURL;
    return row;
}

}  // namespace pelko::app
