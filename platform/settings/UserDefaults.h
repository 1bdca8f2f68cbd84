#pragma once
// Per-application settings of the user ("user defaults"): one JSON file per
// application under the organisation "pelkovm". JSON keeps a Boolean apart from
// a text, so a value stored with the wrong type reads as missing.

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace pelko::platform {

class UserDefaults {
public:
    // The defaults of this application (named by QCoreApplication::applicationName()).
    static UserDefaults& standard();
    // The defaults of a named application, e.g. for tests or a second reader.
    explicit UserDefaults(const QString& applicationName);
    // Where the files live (default: the XDG config folder); for tests and sandboxes.
    static void setStorageDirectory(const QString& directory);

    std::optional<bool> boolValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QStringList> stringListValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;

    void setBool(const QString& key, bool value);
    void setString(const QString& key, const QString& value);
    void setStringList(const QString& key, const QStringList& value);
    void setDouble(const QString& key, double value);
    void remove(const QString& key);
    // Writes pending changes to disk now (they are also written on destruction).
    void synchronize();

    QString fileName() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

}  // namespace pelko::platform
