#pragma once
// The rows of the restore-image list made from the feed and the cache folder: each feed entry with
// what the cache holds of it (the image, a download that waits for its check's answer, a partial
// file), then the cached images the feed does not list, by name. Reads the folder, so it runs off
// the main thread; safe on any thread.

#include "app/restore/App2IPSWCachedImage.h"
#include "app/restore/App2IPSWFeedEntry.h"
#include "app/restore/App2RestoreImage.h"

#include <vector>

namespace pelko::app {

std::vector<App2RestoreImage> restoreImageRows(const std::vector<App2IPSWFeedEntry>& entries,
                                               const QString& cacheDirectory, int hostMajorVersion);

// The row of a cached image the feed does not list: its version and build guessed from its name.
App2RestoreImage orphanImageRow(const App2IPSWCachedImage& image, int hostMajorVersion);

}  // namespace pelko::app
