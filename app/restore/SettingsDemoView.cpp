/*
 * Builds the settings form once, filling it from the service, the icon mode accessor and the
 * optional updater, and writes each change straight back through them. A chosen cache folder goes
 * to the service at once, while a feed address has to pass validation and a real fetch before it
 * is stored. The three verification members hold the state of that check, and showStatus turns
 * them into widgets, so it must run after each change to them. The view keeps a reference to the
 * service, which therefore has to outlive it.
 */
#include "app/restore/SettingsDemoView.h"

#include "app/restore/App2IPSWService.h"
#include "app/restore/TextRoles.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelko::app {

namespace {

// The dialog gives an empty string when the user cancels; turning that into no value keeps a
// cancel from reaching the service as an empty path.
std::optional<QString> chooseFolderWithDialog(QWidget* parent, const QString& start) {
    const QString folder = QFileDialog::getExistingDirectory(parent, {}, start);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

}  // namespace

// The fields are filled here and not refreshed afterwards, so a setting changed elsewhere while
// the window is open does not show until a new view is made.
SettingsDemoView::SettingsDemoView(App2IPSWService& service, IconModeAccess iconMode,
                                   std::optional<UpdaterSetting> updater, QWidget* parent)
    : QWidget(parent),
      m_service(service),
      m_iconMode(std::move(iconMode)),
      m_updater(std::move(updater)),
      m_chooseFolder(chooseFolderWithDialog) {
    // Object names are more than labels: tests look the widgets up by them, and the window tests
    // pick the windows to delete by this one.
    setObjectName("settings");
    setWindowTitle("Settings");
    setMinimumSize(520, 320);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(16);

    auto* intro = plainLabel("Choose where PelkoVM stores IPSW downloads and configure the IPSW feed.",
                             TextRole::subheadline);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* cacheRow = new QWidget;
    auto* cacheLayout = new QHBoxLayout(cacheRow);
    cacheLayout->setContentsMargins(0, 0, 0, 0);
    cacheLayout->setSpacing(8);
    m_ipswPath = new QLineEdit(m_service.cacheDirectory());
    m_ipswPath->setObjectName("settings.ipswPathField");
    // Setting text leaves the cursor at the end, which would scroll a long path to its tail;
    // position 0 shows its beginning.
    m_ipswPath->setCursorPosition(0);
    m_ipswPath->setPlaceholderText("Path to IPSW cache");
    auto* browse = new QPushButton("Browse\u2026");
    browse->setObjectName("settings.browseButton");
    connect(browse, &QPushButton::clicked, this, &SettingsDemoView::browseForCacheFolder);
    cacheLayout->addWidget(m_ipswPath, 1);
    cacheLayout->addWidget(browse);
    layout->addWidget(labeledRow("IPSW Cache", cacheRow));

    m_cacheError = plainLabel({}, TextRole::footnote, TextTone::error);
    m_cacheError->setObjectName("settings.cacheFolderError");
    m_cacheError->setWordWrap(true);
    m_cacheError->setContentsMargins(fieldIndent, 0, 0, 0);
    m_cacheError->hide();
    layout->addWidget(m_cacheError);

    auto* feedRow = new QWidget;
    auto* feedLayout = new QHBoxLayout(feedRow);
    feedLayout->setContentsMargins(0, 0, 0, 0);
    feedLayout->setSpacing(8);
    m_feedURL = new QLineEdit(m_service.feedURL().toString());
    m_feedURL->setObjectName("settings.feedURLField");
    m_feedURL->setCursorPosition(0);
    m_feedURL->setPlaceholderText(App2IPSWService::defaultFeedURL().toString());
    m_verify = new QPushButton("Verify");
    m_verify->setObjectName("settings.verifyButton");
    connect(m_verify, &QPushButton::clicked, this, &SettingsDemoView::verifyFeedURL);
    feedLayout->addWidget(m_feedURL, 1);
    feedLayout->addWidget(m_verify);
    layout->addWidget(labeledRow("IPSW Feed URL", feedRow));

    m_statusLine = new QWidget;
    m_statusLine->setObjectName("settings.statusLine");
    auto* statusLayout = new QHBoxLayout(m_statusLine);
    statusLayout->setContentsMargins(fieldIndent, 0, 0, 0);
    statusLayout->setSpacing(6);
    m_statusSymbol = symbolLabel("exclamationmark.triangle.fill", TextTone::warning);
    m_statusSymbol->setObjectName("settings.statusSymbol");
    m_statusMessage = plainLabel({}, TextRole::footnote, TextTone::secondary);
    m_statusMessage->setObjectName("settings.statusMessage");
    m_statusMessage->setWordWrap(true);
    statusLayout->addWidget(m_statusSymbol, 0, Qt::AlignTop);
    statusLayout->addWidget(m_statusMessage, 1);
    m_statusLine->hide();
    layout->addWidget(m_statusLine);

    auto* picker = new QWidget;
    picker->setObjectName("settings.appIconPicker");
    picker->setMaximumWidth(260);
    auto* pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    // A button group is exclusive by default, so checking one mode unchecks the others. Each
    // button's id is its mode's integer value, which the click handler casts back to a
    // DemoIconMode.
    m_iconModes = new QButtonGroup(this);
    const DemoIconMode current = m_iconMode.read();
    for (const DemoIconMode mode : allDemoIconModes) {
        auto* option = new QToolButton;
        option->setObjectName("settings.appIconPicker." + rawValue(mode));
        option->setText(displayName(mode));
        option->setCheckable(true);
        option->setChecked(mode == current);
        option->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_iconModes->addButton(option, int(mode));
        pickerLayout->addWidget(option);
    }
    // idClicked follows clicks, not setChecked, so marking the current mode above writes nothing.
    connect(m_iconModes, &QButtonGroup::idClicked, this,
            [this](int id) { m_iconMode.write(DemoIconMode(id)); });
    layout->addWidget(labeledRow("App Icon", picker));

    if (m_updater) {
        auto* autoCheck = new QCheckBox("Automatically check for updates");
        autoCheck->setObjectName("settings.autoUpdateToggle");
        // Set before the signal is connected, so showing the current value does not write it back
        // to the updater.
        autoCheck->setChecked(m_updater->automaticallyChecksForUpdates());
        connect(autoCheck, &QCheckBox::toggled, this,
                [this](bool on) { m_updater->setAutomaticallyChecksForUpdates(on); });
        layout->addWidget(labeledRow("Updates", autoCheck));
    }
    // Takes up the spare height, keeping the rows together at the top when the window grows.
    layout->addStretch(1);
}

// Neither the row nor its content needs a parent beforehand: adding content to the layout makes it
// the row's child, and the caller's addWidget does the same for the row.
QWidget* SettingsDemoView::labeledRow(const QString& label, QWidget* content) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // This 12 is also the 12 in fieldIndent: 130 + 12 = 142, where the error and status lines
    // start. Change both together or those lines no longer align with the fields.
    layout->setSpacing(12);
    auto* title = plainLabel(label, TextRole::labelColumn);
    title->setFixedWidth(labelWidth);
    layout->addWidget(title, 0, Qt::AlignVCenter);
    // A content with a width limit (the icon picker) keeps to the left; the others take the row.
    if (content->maximumWidth() < QWIDGETSIZE_MAX)
        layout->addWidget(content, 1, Qt::AlignLeft | Qt::AlignVCenter);
    else
        layout->addWidget(content, 1);
    return row;
}

void SettingsDemoView::browseForCacheFolder() {
    const auto folder = m_chooseFolder(this, m_ipswPath->text());
    if (!folder)
        return;
    // Shown before the service is asked, so a refused folder stays readable in the field while the
    // error message names the folder still in use.
    m_ipswPath->setText(*folder);
    try {
        m_service.setCacheDirectory(*folder);
        m_cacheError->hide();
    } catch (const std::exception& error) {
        m_cacheError->setText("The IPSW cache folder stays " + m_service.cacheDirectory() + ": " +
                              QString::fromLocal8Bit(error.what()));
        m_cacheError->show();
    }
}

// Clears the previous answer first, so the old status line disappears and the button is disabled
// while the new check runs.
void SettingsDemoView::verifyFeedURL() {
    m_verificationMessage.reset();
    m_verificationWasSuccessful.reset();
    m_isVerifying = true;
    showStatus();
    // The window may be deleted while a fetch is under way. The QPointer then turns null and
    // finish does nothing, and the separate service pointer lets the callback store the address
    // without touching the view.
    QPointer<SettingsDemoView> view(this);
    App2IPSWService* service = &m_service;
    // Copied now, so typing during the check does not alter which address is checked or stored.
    const QString typed = m_feedURL->text();
    const auto finish = [view](QString message, bool success) {
        if (!view)
            return;
        view->m_verificationMessage = std::move(message);
        view->m_verificationWasSuccessful = success;
        view->m_isVerifying = false;
        view->showStatus();
    };
    // Queued so that the caller returns with the check still in progress, even for an address
    // refused at once. With the view as context, the call is dropped if the view is destroyed
    // before it runs.
    QMetaObject::invokeMethod(
        this,
        [service, typed, finish] {
            QUrl address;
            try {
                // Throws for an address it refuses, which ends the check before any request is
                // made; the exception's text becomes the status message.
                address = App2IPSWService::validateFeedURL(typed);
            } catch (const std::exception& error) {
                return finish(QString::fromUtf8(error.what()), false);
            }
            // Stored on success even when the window has closed meanwhile.
            service->fetchFeed(address, [service, address, finish](auto result) {
                if (!result.ok())
                    return finish(QString::fromStdString(result.errorMessage()), false);
                // Stores the validated address, not the typed text, and only after the fetch has
                // succeeded; a failed check leaves the stored feed as it was.
                service->setFeedURL(address);
                finish("Feed verified successfully.", true);
            });
        },
        Qt::QueuedConnection);
}

// The line is visible exactly when there is a message. With no result yet the warning symbol is
// chosen too, but the line is hidden then.
void SettingsDemoView::showStatus() {
    m_verify->setEnabled(!m_isVerifying);
    m_statusLine->setVisible(m_verificationMessage.has_value());
    m_statusMessage->setText(m_verificationMessage.value_or(QString()));
    if (m_verificationWasSuccessful.value_or(false))
        setSymbol(m_statusSymbol, "checkmark.circle.fill", TextTone::success);
    else
        setSymbol(m_statusSymbol, "exclamationmark.triangle.fill", TextTone::warning);
}

}  // namespace pelko::app
