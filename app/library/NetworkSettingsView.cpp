// The network editor: interfaces are read each time it comes into view; switching to NAT forgets
// the interface and switching to bridged picks the first listed one when none is chosen.
#include "app/library/NetworkSettingsView.h"

#include "platform/widgets/TextStyle.h"

#include <QButtonGroup>
#include <QCollator>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace pelko::app {

using kit::NetworkMode;
using platform::TextStyle;

// m_shownMode starts as the owner's mode, so opening on bridged without an interface does not
// count as a switch and picks nothing.
NetworkSettingsView::NetworkSettingsView(kit::NetworkConfig& networkConfig, QWidget* parent,
                                         InterfaceSource interfaceSource)
    : QWidget(parent),
      m_networkConfig(networkConfig),
      m_interfaceSource(std::move(interfaceSource)),
      m_shownMode(networkConfig.mode) {
    setObjectName("networkSettings");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(12);
    modeRow->addWidget(new QLabel("Network Mode:", this));
    m_natButton = new QRadioButton("NAT (Shared)", this);
    m_natButton->setObjectName("network.natButton");
    m_bridgedButton = new QRadioButton("Bridged", this);
    m_bridgedButton->setObjectName("network.bridgedButton");
    auto* group = new QButtonGroup(this);
    group->addButton(m_natButton);
    group->addButton(m_bridgedButton);
    modeRow->addWidget(m_natButton);
    modeRow->addWidget(m_bridgedButton);
    modeRow->addStretch();
    layout->addLayout(modeRow);
    // clicked is not emitted by setChecked, so showValue can update the buttons without coming
    // back into setMode.
    connect(m_natButton, &QRadioButton::clicked, this, [this] { setMode(NetworkMode::nat); });
    connect(m_bridgedButton, &QRadioButton::clicked, this, [this] { setMode(NetworkMode::bridged); });

    m_bridgedRow = new QWidget(this);
    auto* bridgedLayout = new QHBoxLayout(m_bridgedRow);
    bridgedLayout->setContentsMargins(0, 0, 0, 0);
    bridgedLayout->setSpacing(8);
    bridgedLayout->addWidget(new QLabel("Bridge Interface:", m_bridgedRow));
    m_interfaceMenu = new QComboBox(m_bridgedRow);
    m_interfaceMenu->setObjectName("network.interfaceMenu");
    bridgedLayout->addWidget(m_interfaceMenu, 1);
    layout->addWidget(m_bridgedRow);
    // activated reports only choices made by the user. Refilling the menu in showValue therefore
    // neither changes the config nor emits changed().
    connect(m_interfaceMenu, &QComboBox::activated, this, [this](int index) {
        const QString id = m_interfaceMenu->itemData(index).toString();
        if (id.isEmpty())
            m_networkConfig.bridgeInterfaceIdentifier.reset();
        else
            m_networkConfig.bridgeInterfaceIdentifier = id.toStdString();
        emit changed();
    });

    m_caption = TextStyle::label({}, TextStyle::caption, this);
    m_caption->setObjectName("network.caption");
    TextStyle::makeSecondary(m_caption);
    layout->addWidget(m_caption);
    // No interfaces have been read yet, so the menu holds just "None" until the first show event.
    showValue();
}

void NetworkSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored; the list stays as it is then.
    if (!event->spontaneous()) {
        loadAvailableInterfaces();
        showValue();
    }
}

void NetworkSettingsView::loadAvailableInterfaces() {
    std::vector<Interface> interfaces;
    for (const auto& interface : m_interfaceSource()) {
        // An interface without a display name is listed, and sorted, under its identifier.
        const auto& name = interface.localizedDisplayName().value_or(interface.identifier());
        interfaces.push_back({QString::fromStdString(interface.identifier()), QString::fromStdString(name)});
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The sort is stable so that names equal but for case keep the order of the source: "ethernet"
    // (en0) stays ahead of "ETHERNET" (en2).
    std::stable_sort(interfaces.begin(), interfaces.end(), [&](const Interface& a, const Interface& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    m_availableInterfaces = std::move(interfaces);
}

// A click on the button that is already checked also gets here; the interface then stays, but
// changed() is still emitted.
void NetworkSettingsView::setMode(NetworkMode mode) {
    m_networkConfig.mode = mode;
    valueReplaced();
    emit changed();
}

void NetworkSettingsView::valueReplaced() {
    // The rule runs only on a real switch of mode. An owner who replaces bridged on "en1" by
    // bridged without an interface keeps it without one. On a switch to bridged, an identifier
    // already set is kept even if it is not listed.
    if (m_networkConfig.mode != m_shownMode) {
        if (m_networkConfig.mode == NetworkMode::nat)
            m_networkConfig.bridgeInterfaceIdentifier.reset();
        else if (!m_networkConfig.bridgeInterfaceIdentifier && !m_availableInterfaces.empty())
            m_networkConfig.bridgeInterfaceIdentifier = m_availableInterfaces.front().id.toStdString();
        // Recorded once the rule has run, so a later call with the same mode leaves the interface
        // alone.
        m_shownMode = m_networkConfig.mode;
    }
    showValue();
}

void NetworkSettingsView::showValue() {
    const bool bridged = m_networkConfig.mode == NetworkMode::bridged;
    // An exclusive group ignores setChecked(false) on its checked button; it is checking the other
    // button that moves the mark. Both calls are made so that either direction works.
    m_natButton->setChecked(!bridged);
    m_bridgedButton->setChecked(bridged);
    m_bridgedRow->setVisible(bridged);

    // Rebuilt from scratch each time: "None" is entry 0 and interface i is entry i + 1.
    m_interfaceMenu->clear();
    m_interfaceMenu->addItem("None", QString());
    for (const auto& interface : m_availableInterfaces)
        m_interfaceMenu->addItem(interface.name, interface.id);
    m_interfaceMenu->setEnabled(!m_availableInterfaces.empty());
    const auto& chosen = m_networkConfig.bridgeInterfaceIdentifier;
    // findData returns -1 for an identifier that is not listed, and the clamp below turns that
    // into 0. The menu then reads "None" while the config keeps the identifier, as nothing is
    // written back here.
    const int index = chosen ? m_interfaceMenu->findData(QString::fromStdString(*chosen)) : 0;
    m_interfaceMenu->setCurrentIndex(std::max(index, 0));

    if (!bridged)
        m_caption->setText("VM shares the host's network connection");
    else if (m_availableInterfaces.empty())
        m_caption->setText("No network interfaces available for bridging");
    else
        m_caption->setText("VM will appear as a separate device on your network");
}

}  // namespace pelko::app
