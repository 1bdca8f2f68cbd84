#pragma once
// The application's icon: light or dark, as the user chose in the settings ("appIconMode"), or
// following the desktop's appearance in "system" mode.

#include "app/restore/DemoIconMode.h"

#include <QObject>
#include <QString>

#include <optional>

namespace pelko::platform {
class UserDefaults;
}

namespace pelko::app {

class ColorSchemeSource;

class AppIconAdapter : public QObject {
    Q_OBJECT
public:
    // Reads the stored mode ("system" when missing or unknown); writes and applies nothing.
    AppIconAdapter(platform::UserDefaults& defaults, ColorSchemeSource& colorScheme);
    // The application's, over its settings and the desktop's appearance; made on first use.
    static AppIconAdapter& shared();

    DemoIconMode iconMode() const { return m_iconMode; }
    // Stores the mode, follows the appearance only in "system" mode, and applies the icon; also
    // when the mode is the current one.
    void setIconMode(DemoIconMode mode);
    // Once at launch: follows the appearance as the mode says and applies the icon.
    void configure();

    // The image the icon shows now: "pelkovm" or "pelkovm-dark"; empty before it was applied.
    const QString& appliedImageName() const { return m_appliedImageName; }

signals:
    void iconApplied(const QString& imageName);

private:
    void configureObservation();
    void applyIcon();

    platform::UserDefaults& m_defaults;
    ColorSchemeSource& m_colorScheme;
    DemoIconMode m_iconMode = DemoIconMode::system;
    QMetaObject::Connection m_observation;
    QString m_appliedImageName;
};

}  // namespace pelko::app
