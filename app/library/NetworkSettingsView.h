#pragma once
// The network editor of the create and edit sheets: NAT or bridged onto one of the host's
// interfaces. It edits the owning sheet's value in place and stores nothing itself.

#include "kit/bundle/NetworkConfig.h"
#include "platform/virt/BridgedNetworkInterface.h"

#include <QWidget>
#include <functional>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QRadioButton;

namespace pelko::app {

class NetworkSettingsView : public QWidget {
    Q_OBJECT
public:
    struct Interface {
        QString id;
        QString name;
        bool operator==(const Interface&) const = default;
    };
    using InterfaceSource = std::function<std::vector<platform::BridgedNetworkInterface>()>;

    // `networkConfig` is the owner's value; it must outlive the editor.
    NetworkSettingsView(
        kit::NetworkConfig& networkConfig, QWidget* parent = nullptr,
        InterfaceSource interfaceSource = &platform::BridgedNetworkInterface::networkInterfaces);

    const std::vector<Interface>& availableInterfaces() const { return m_availableInterfaces; }
    // The owner replaced the value: show it and apply the mode change rule.
    void valueReplaced();

signals:
    // The user changed the value.
    void changed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadAvailableInterfaces();
    void setMode(kit::NetworkMode mode);
    void showValue();

    kit::NetworkConfig& m_networkConfig;
    InterfaceSource m_interfaceSource;
    std::vector<Interface> m_availableInterfaces;
    kit::NetworkMode m_shownMode;
    QRadioButton* m_natButton;
    QRadioButton* m_bridgedButton;
    QWidget* m_bridgedRow;
    QComboBox* m_interfaceMenu;
    QLabel* m_caption;
};

}  // namespace pelko::app
