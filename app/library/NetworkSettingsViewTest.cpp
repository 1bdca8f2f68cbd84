/*
 * Drives the network editor through its widgets and checks the config, interface list, menu and
 * caption that result. A helper holds the config together with the view bound to it, supplies a
 * fixed interface list, and shows the view at once because interfaces are read only on show. The
 * tests then click the mode buttons, emit the menu's signal or replace the config as an owner
 * would.
 */
#include "app/library/NetworkSettingsView.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>

namespace pelko::app {
namespace {

using kit::NetworkMode;
using platform::BridgedNetworkInterface;

struct Editor {
    explicit Editor(std::vector<BridgedNetworkInterface> interfaces, kit::NetworkConfig start = {})
        : config(std::move(start)), view(config, nullptr, [interfaces] { return interfaces; }) {
        view.show();
    }
    QString caption() const { return view.findChild<QLabel*>("network.caption")->text(); }
    QComboBox* menu() const { return view.findChild<QComboBox*>("network.interfaceMenu"); }
    void click(const char* name) { view.findChild<QRadioButton*>(name)->click(); }
    // Declared before the view, which refers to it, so it is constructed first and destroyed last.
    kit::NetworkConfig config;
    NetworkSettingsView view;
};

TEST(NetworkSettingsViewTest, ListsInterfacesByNameIgnoringCaseAndKeepsTheHostOrderForEqualNames) {
    Editor editor({{"en1", "Wi-Fi"}, {"en0", "ethernet"}, {"br0", std::nullopt}, {"en2", "ETHERNET"}});
    // br0 has no display name and sorts by its identifier; en0 and en2 compare equal and keep
    // their given order.
    const std::vector<NetworkSettingsView::Interface> expected{
        {"br0", "br0"}, {"en0", "ethernet"}, {"en2", "ETHERNET"}, {"en1", "Wi-Fi"}};
    EXPECT_EQ(editor.view.availableInterfaces(), expected);
    EXPECT_EQ(editor.caption(), "VM shares the host's network connection");
}

TEST(NetworkSettingsViewTest, SwitchingModesPicksTheFirstInterfaceAndNatForgetsIt) {
    Editor editor({{"en1", "Wi-Fi"}, {"en0", "Ethernet"}});
    editor.click("network.bridgedButton");
    EXPECT_EQ(editor.config.mode, NetworkMode::bridged);
    EXPECT_EQ(editor.config.bridgeInterfaceIdentifier, "en0");
    EXPECT_EQ(editor.caption(), "VM will appear as a separate device on your network");

    // Emitting the signal runs the handler as a user's choice would. The sorted menu is "None",
    // "Ethernet", "Wi-Fi", so entry 2 is en1.
    editor.menu()->activated(2);
    EXPECT_EQ(editor.config.bridgeInterfaceIdentifier, "en1");
    editor.click("network.natButton");
    EXPECT_EQ(editor.config, kit::NetworkConfig{});
    editor.click("network.bridgedButton");
    // The earlier choice of en1 was forgotten with NAT, so the first listed interface is picked
    // again.
    EXPECT_EQ(editor.config.bridgeInterfaceIdentifier, "en0");
}

TEST(NetworkSettingsViewTest, AChosenInterfaceStaysWhenTheOwnerSwitchesToBridged) {
    Editor editor(std::vector<BridgedNetworkInterface>{{"en0", "Ethernet"}});
    // The identifier is not among the listed interfaces, yet the switch must not replace it by
    // en0.
    editor.config = {NetworkMode::bridged, "gone0"};
    editor.view.valueReplaced();
    EXPECT_EQ(editor.config.bridgeInterfaceIdentifier, "gone0");
}

TEST(NetworkSettingsViewTest, WithoutInterfacesBridgedKeepsNoneAndDisablesTheMenu) {
    Editor editor(std::vector<BridgedNetworkInterface>{});
    editor.click("network.bridgedButton");
    EXPECT_EQ(editor.config.mode, NetworkMode::bridged);
    EXPECT_FALSE(editor.config.bridgeInterfaceIdentifier);
    EXPECT_FALSE(editor.menu()->isEnabled());
    EXPECT_EQ(editor.caption(), "No network interfaces available for bridging");
}

TEST(NetworkSettingsViewTest, OpeningOnBridgedWithoutAnInterfaceChoosesNothing) {
    // The editor starts out bridged, so no switch takes place and en0 is offered but not chosen.
    Editor editor({{"en0", "Ethernet"}}, {NetworkMode::bridged, std::nullopt});
    EXPECT_FALSE(editor.config.bridgeInterfaceIdentifier);
    EXPECT_EQ(editor.menu()->currentText(), "None");
    EXPECT_TRUE(editor.menu()->isEnabled());
}

}  // namespace
}  // namespace pelko::app
