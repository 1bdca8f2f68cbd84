#pragma once
// A memory bound for one image decode. Qt's allocation limit is a single setting for the whole
// process, so a bound set through it for one kind of picture (a guest's app icon) would silently
// hold for every other decode too (the guest's screen); this bound belongs to one reader.

#include <QImageReader>

namespace pelko::platform {

// Whether the picture `reader` would decode fits in `limitMiB` mebibytes at four bytes a pixel.
// A picture whose size the reader can't tell before decoding doesn't fit: it can't be bounded.
bool fitsDecodeBudget(QImageReader& reader, int limitMiB);

}  // namespace pelko::platform
