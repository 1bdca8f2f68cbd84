/*
 * Decides by form alone, without looking up a host or touching the disk.
 */
#include "app/restore/IPSWAddressPolicy.h"

#include <QHostAddress>

namespace pelko::app {

bool isAcceptedAddress(const QUrl& address) {
    if (!address.isValid() || address.isRelative() || address.host().isEmpty())
        return false;
    const QString scheme = address.scheme().toLower();
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    const QString host = address.host();
    // A host name that is not an IP address gives a null QHostAddress, which is not loopback.
    return host.compare("localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

bool isPlainImageFileName(const QString& name) {
    // The limit counts UTF-8 bytes: 130 letters "é" plus ".ipsw" make 265, too long.
    if (name.isEmpty() || name.startsWith('.') || name.toUtf8().size() > 255 ||
        !name.endsWith(".ipsw", Qt::CaseInsensitive))
        return false;
    for (const QChar c : name)
        if (c == '/' || c == '\\' || c.category() == QChar::Other_Control)
            return false;
    return true;
}

}  // namespace pelko::app
