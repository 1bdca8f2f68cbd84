#pragma once
// One forward in a port-forward editor's list: "localhost:<host>" → "guest:<guest>" in the
// monospaced font, and the remove control at the trailing edge. Both applications' editors use it.

#include <QWidget>

#include <cstdint>
#include <functional>

namespace pelko::kit {

class PortForwardRowView : public QWidget {
    Q_OBJECT

public:
    PortForwardRowView(std::uint16_t hostPort, std::uint16_t guestPort, std::function<void()> onRemove,
                       QWidget* parent = nullptr);
};

}  // namespace pelko::kit
