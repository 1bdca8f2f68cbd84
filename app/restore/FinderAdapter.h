#pragma once
// Showing restore images in the desktop's file manager.

#include <QString>

namespace pelko::app {

class FinderAdapter {
public:
    FinderAdapter() = delete;
    // Selects the image in a file manager window, else its partial file, else opens the cache
    // folder. Names that are not plain ".ipsw" names are refused (false).
    static bool revealRestoreImage(const QString& filename, const QString& cacheDirectory);
    // What would be shown: the image, its partial file, or the folder.
    static QString revealTarget(const QString& filename, const QString& cacheDirectory);
};

}  // namespace pelko::app
