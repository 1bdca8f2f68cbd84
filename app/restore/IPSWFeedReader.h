#pragma once
// Reads the restore-image feed: every dictionary at any depth with "FirmwareURL", "ProductVersion"
// and "BuildVersion" is a candidate; usable ones become entries, duplicates (same id) keep the
// last one met, and the result is in feed order (newest version, then greatest build, then name).

#include "app/restore/App2IPSWFeedEntry.h"

#include <QByteArray>

#include <vector>

namespace pelko::app {

// Bodies above this are refused as an invalid response.
constexpr qint64 maximumFeedBytes = 16 * 1024 * 1024;

// Throws PropertyListError for an unreadable body, IPSWError (invalidFeedResponse) for a body
// too large or too deeply nested.
std::vector<App2IPSWFeedEntry> parseFeedEntries(const QByteArray& body);

// The feed order, a strict weak ordering.
bool feedOrderLess(const App2IPSWFeedEntry& a, const App2IPSWFeedEntry& b);

}  // namespace pelko::app
