#pragma once
// The Settings window: the restore-image cache folder and feed address (verified before it is
// stored), the application icon's appearance mode, and automatic update checks when the
// application has an updater. It keeps no setting of its own.

#include "app/restore/DemoIconMode.h"

#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pelko::app {

class App2IPSWService;

// The updater's automatic-check setting, when the application has an updater.
struct UpdaterSetting {
    std::function<bool()> automaticallyChecksForUpdates;
    std::function<void(bool)> setAutomaticallyChecksForUpdates;
};

class SettingsDemoView : public QWidget {
    Q_OBJECT
public:
    static constexpr int labelWidth = 130;
    // Where the fields start (the label column and the row's spacing): status lines start there too.
    static constexpr int fieldIndent = labelWidth + 12;
    // Asks for a folder, starting in the given one; none when the user cancels.
    using FolderChooser = std::function<std::optional<QString>(QWidget* parent, const QString& start)>;

    SettingsDemoView(App2IPSWService& service, IconModeAccess iconMode,
                     std::optional<UpdaterSetting> updater = std::nullopt, QWidget* parent = nullptr);

    void setFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }
    void verifyFeedURL();
    void browseForCacheFolder();

    bool isVerifying() const { return m_isVerifying; }
    const std::optional<QString>& verificationMessage() const { return m_verificationMessage; }
    std::optional<bool> verificationWasSuccessful() const { return m_verificationWasSuccessful; }

private:
    QWidget* labeledRow(const QString& label, QWidget* content);
    void showStatus();

    App2IPSWService& m_service;
    IconModeAccess m_iconMode;
    std::optional<UpdaterSetting> m_updater;
    FolderChooser m_chooseFolder;

    QLineEdit* m_ipswPath;
    QLineEdit* m_feedURL;
    QPushButton* m_verify;
    QWidget* m_statusLine;
    QLabel* m_statusSymbol;
    QLabel* m_statusMessage;
    QLabel* m_cacheError;
    QButtonGroup* m_iconModes;

    std::optional<QString> m_verificationMessage;
    std::optional<bool> m_verificationWasSuccessful;
    bool m_isVerifying = false;
};

}  // namespace pelko::app
