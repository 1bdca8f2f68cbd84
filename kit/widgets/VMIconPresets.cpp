/*
 * Loads a preset picture from the application's resources; a missing file and one that cannot be
 * decoded both give nothing.
 */
#include "kit/widgets/VMIconPresets.h"

#include <QFile>

namespace pelko::kit {

std::optional<QImage> presetIconImage(const QString& resource) {
    const QString path = QString(":/presets/%1.png").arg(resource);
    if (!QFile::exists(path))
        return std::nullopt;
    QImage image(path);
    if (image.isNull())
        return std::nullopt;
    return image;
}

}  // namespace pelko::kit
