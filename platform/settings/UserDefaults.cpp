/*
 * Typed access to a QSettings object whose files are JSON, through a format registered with the
 * two functions below. Getters look at the type a value was stored with instead of letting
 * QVariant convert it, and give nullopt on a mismatch. Setters change the values in memory, and
 * synchronize or destruction writes them out. The storage directory must be set before an object
 * is constructed, as QSettings settles its path then.
 */
#include "platform/settings/UserDefaults.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>

namespace pelko::platform {

namespace {

bool readJSON(QIODevice& device, QSettings::SettingsMap& map) {
    const auto bytes = device.readAll();
    // An empty file counts as valid and holds no settings.
    if (bytes.trimmed().isEmpty())
        return true;
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(bytes, &error);
    // The root must be an object: a file with just [1] parses but is refused.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;  // QSettings then reports FormatError and starts empty
    map = document.object().toVariantMap();
    return true;
}

bool writeJSON(QIODevice& device, const QSettings::SettingsMap& map) {
    return device.write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format jsonFormat() {
    // Registered once, since a second registration would yield another format, to which the path
    // set by setStorageDirectory would not apply.
    static const auto format = QSettings::registerFormat("json", readJSON, writeJSON);
    return format;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // The name is read at the first call, so it must be set on QCoreApplication before that.
    static UserDefaults defaults(QCoreApplication::applicationName());
    return defaults;
}

void UserDefaults::setStorageDirectory(const QString& directory) {
    QSettings::setPath(jsonFormat(), QSettings::UserScope, directory);
}

UserDefaults::UserDefaults(const QString& applicationName)
    : m_settings(
          std::make_unique<QSettings>(jsonFormat(), QSettings::UserScope, "pelkovm", applicationName)) {}

std::optional<bool> UserDefaults::boolValue(const QString& key) const {
    const auto value = m_settings->value(key);
    // A missing key gives an invalid variant, whose type is not Bool either, so it takes the same
    // way out. toBool alone would turn the text "true" into true.
    if (value.metaType().id() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const {
    const auto value = m_settings->value(key);
    if (value.metaType().id() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<QStringList> UserDefaults::stringListValue(const QString& key) const {
    const auto value = m_settings->value(key);
    // A list set in this process is still a QStringList, while one parsed from JSON is a
    // QVariantList. In the latter a single item that is not text makes the whole list read as
    // missing.
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList();
    if (value.metaType().id() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList list;
    for (const auto& item : value.toList()) {
        if (item.metaType().id() != QMetaType::QString)
            return std::nullopt;
        list.append(item.toString());
    }
    return list;
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
    const auto value = m_settings->value(key);
    const int type = value.metaType().id();
    // A JSON number without a fraction, such as 2, can come back as an integer, so integer types
    // count as doubles here.
    if (type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::LongLong)
        return std::nullopt;
    return value.toDouble();
}

void UserDefaults::setBool(const QString& key, bool value) {
    m_settings->setValue(key, value);
}
void UserDefaults::setString(const QString& key, const QString& value) {
    m_settings->setValue(key, value);
}
void UserDefaults::setStringList(const QString& key, const QStringList& value) {
    m_settings->setValue(key, value);
}
void UserDefaults::setDouble(const QString& key, double value) {
    m_settings->setValue(key, value);
}
void UserDefaults::remove(const QString& key) {
    m_settings->remove(key);
}
void UserDefaults::synchronize() {
    m_settings->sync();
}
QString UserDefaults::fileName() const {
    return m_settings->fileName();
}

}  // namespace pelko::platform
