#pragma once
// Whether the desktop prefers a dark appearance: the freedesktop.org settings portal's
// "org.freedesktop.appearance" "color-scheme" where a portal answers, else the lightness of the
// application palette's window colour. Qt 6.4 has no call for it. The portal is asked without
// waiting; its answer arrives as a change.

#include <QDBusVariant>
#include <QObject>

#include <optional>

namespace pelko::app {

class ColorSchemeSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool prefersDark() const = 0;

signals:
    // The appearance may have changed.
    void changed();
};

class DesktopColorScheme : public ColorSchemeSource {
    Q_OBJECT
public:
    explicit DesktopColorScheme(QObject* parent = nullptr);
    bool prefersDark() const override;

    // The portal's value: 1 prefers dark, 2 prefers light, 0 (or no portal) says nothing.
    static std::optional<bool> darkFromPortalValue(uint value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    std::optional<bool> m_portalPrefersDark;
    bool m_portalChanged = false;
};

}  // namespace pelko::app
