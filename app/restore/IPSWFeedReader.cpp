/*
 * Turns the bytes of a feed into a sorted list of entries without duplicates. The body is parsed
 * into a property list tree, the tree is searched for candidate dictionaries, and each candidate
 * is either converted to an entry or skipped. Entries are then keyed by id, and sorted through
 * keys computed once each. One unusable candidate does not fail the feed, whereas an oversized
 * body is refused as a whole.
 */
#include "app/restore/IPSWFeedReader.h"

#include "app/restore/IPSWAddressPolicy.h"
#include "app/restore/IPSWError.h"
#include "app/restore/PropertyList.h"
#include "platform/text/TerminalText.h"

#include <QHash>
#include <QLoggingCategory>
#include <QStringList>

#include <algorithm>

Q_LOGGING_CATEGORY(lcFeed, "pelkovm.restore.feed")

namespace pelko::app {

namespace {

// Walks the tree depth first and adds a dictionary before those nested in it. The pointers refer
// into the caller's tree, so that tree must outlive the list and stay unmodified.
void collectRestoreDictionaries(const PropertyList& value, std::vector<const PropertyList*>& into) {
    if (value.kind == PropertyList::Kind::dictionary) {
        if (value.has("FirmwareURL") && value.has("ProductVersion") && value.has("BuildVersion"))
            into.push_back(&value);
        // A dictionary that matched is searched as well, so candidates nested inside another
        // candidate are found too.
        for (const auto& entry : value.entries)
            collectRestoreDictionaries(entry.second, into);
    } else if (value.kind == PropertyList::Kind::array) {
        for (const PropertyList& element : value.elements)
            collectRestoreDictionaries(element, into);
    }
}

// Expects a candidate that has all three required keys, as collectRestoreDictionaries ensures;
// their pointers are used without a null check. The values may still be of any kind, so each kind
// is tested before its text is used.
std::optional<App2IPSWFeedEntry> makeEntry(const PropertyList& candidate) {
    const PropertyList* url = candidate.value("FirmwareURL");
    const PropertyList* version = candidate.value("ProductVersion");
    const PropertyList* build = candidate.value("BuildVersion");
    if (url->kind != PropertyList::Kind::string)
        return std::nullopt;
    const QUrl address(url->text, QUrl::StrictMode);
    if (!address.isValid())
        return std::nullopt;
    if (version->kind != PropertyList::Kind::string || build->kind != PropertyList::Kind::string)
        return std::nullopt;
    App2IPSWFeedEntry entry{address, version->text, build->text, std::nullopt};
    if (!isAcceptedAddress(address)) {
        // noquote turns off QDebug's own quoting and escaping, so terminalSafeText is the step
        // that stands between the feed's text and the log.
        qCInfo(lcFeed).noquote()
            << "Skipping a feed entry whose address is not absolute https (or http on this machine):"
            << platform::terminalSafeText(url->text);
        return std::nullopt;
    }
    if (!isPlainImageFileName(entry.fileName())) {
        qCInfo(lcFeed).noquote() << "Skipping a feed entry whose file name is not a plain .ipsw name:"
                                 << platform::terminalSafeText(url->text);
        return std::nullopt;
    }
    // The checksum is optional: if it is missing or not a string, the entry is kept with
    // firmwareSHA1 unset.
    if (const PropertyList* sha1 = candidate.value("FirmwareSHA1");
        sha1 && sha1->kind == PropertyList::Kind::string)
        entry.firmwareSHA1 = sha1->text;
    return entry;
}

// Splits at the dots into numbers, so "13.0.1" gives 13, 0, 1. Empty parts and parts that are not
// decimal or do not fit a long long are left out, and a version without numbers gives an empty
// list.
std::vector<long long> versionComponents(const QString& version) {
    std::vector<long long> components;
    for (const QString& part : version.split('.', Qt::SkipEmptyParts)) {
        bool ok = false;
        const long long number = part.toLongLong(&ok, 10);
        if (ok)
            components.push_back(number);
    }
    return components;
}

// Compares numerically and counts missing parts as 0: 14.10 is above 14.2 because 10 > 2, while 14
// and 14.0 are equal.
int compareVersionParts(const std::vector<long long>& a, const std::vector<long long>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const long long left = i < a.size() ? a[i] : 0;
        const long long right = i < b.size() ? b[i] : 0;
        if (left != right)
            return left < right ? -1 : 1;
    }
    return 0;
}

// What the feed order compares, worked out once per entry rather than once per comparison.
struct OrderKey {
    std::vector<long long> version;
    QString build;
    QString name;
    QString id;
};

OrderKey orderKeyOf(const App2IPSWFeedEntry& entry) {
    return {versionComponents(entry.productVersion), entry.buildVersion, entry.fileName(), entry.id()};
}

bool orderKeyLess(const OrderKey& a, const OrderKey& b) {
    // The sign is turned round so that the newer version sorts first: for 14.10 against 14.2 the
    // comparison gives 1, and the first is "less".
    if (const int versions = compareVersionParts(a.version, b.version))
        return versions > 0;
    if (a.build != b.build)
        return a.build > b.build;
    if (const int names = QString::compare(a.name, b.name, Qt::CaseInsensitive))
        return names < 0;
    // Separates entries that tie on everything else. Ids are unique within a parsed list, so no
    // two of its entries compare equal and std::sort, which is not stable, still gives one fixed
    // order.
    return a.id < b.id;
}

}  // namespace

bool feedOrderLess(const App2IPSWFeedEntry& a, const App2IPSWFeedEntry& b) {
    return orderKeyLess(orderKeyOf(a), orderKeyOf(b));
}

std::vector<App2IPSWFeedEntry> parseFeedEntries(const QByteArray& body) {
    // Checked before parsing, so an oversized body costs no parsing work; a body of exactly the
    // maximum is still accepted.
    if (body.size() > maximumFeedBytes)
        throw IPSWError(IPSWError::invalidFeedResponse);
    const PropertyList root = PropertyList::readXML(body);
    std::vector<const PropertyList*> candidates;
    collectRestoreDictionaries(root, candidates);

    std::vector<App2IPSWFeedEntry> entries;
    QHash<QString, std::size_t> indexById;
    for (const PropertyList* candidate : candidates) {
        auto entry = makeEntry(*candidate);
        if (!entry)
            continue;
        const QString id = entry->id();
        if (const auto found = indexById.constFind(id); found != indexById.constEnd()) {
            // Replacing in place leaves the positions stored in indexById valid. The slot taken
            // does not matter, since the sort below decides the final order.
            entries[*found] = std::move(*entry);
        } else {
            indexById.insert(id, entries.size());
            entries.push_back(std::move(*entry));
        }
    }
    std::vector<std::pair<OrderKey, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(orderKeyOf(entries[i]), i);
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return orderKeyLess(a.first, b.first); });
    std::vector<App2IPSWFeedEntry> ordered;
    ordered.reserve(entries.size());
    // Each index occurs once in keys, so no entry is moved from twice.
    for (const auto& key : keys)
        ordered.push_back(std::move(entries[key.second]));
    return ordered;
}

}  // namespace pelko::app
