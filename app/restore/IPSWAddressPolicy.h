#pragma once
// What the restore-image service accepts from a feed or a user: absolute http and https addresses
// (plain http only on a loopback host), and image file names that stay inside the cache folder.

#include <QString>
#include <QUrl>

namespace pelko::app {

bool isAcceptedAddress(const QUrl& address);
// A plain, non-hidden name of at most 255 bytes ending in ".ipsw", with no separator, NUL or
// control character.
bool isPlainImageFileName(const QString& name);

}  // namespace pelko::app
