#pragma once
// The port-forward editor of the edit sheet: a row per forward with its remove control, and an
// input row (host port → guest port, "Add", "Cancel") whose three messages show under it. It
// edits the owning sheet's list in place and stores nothing.

#include "kit/bundle/PortForwardConfig.h"
#include "kit/widgets/PortForwardListEditor.h"

#include <QUuid>

#include <vector>

namespace pelko::app {

class PortForwardListView : public kit::PortForwardListEditor {
    Q_OBJECT
public:
    // `forwards` is the owner's list; it must outlive the editor.
    explicit PortForwardListView(std::vector<kit::PortForwardConfig>& forwards, QWidget* parent = nullptr);

    // The owner replaced the list: show it.
    void valueReplaced();

private:
    void addForward() override;
    void remove(const QUuid& id);

    std::vector<kit::PortForwardConfig>& m_forwards;
};

}  // namespace pelko::app
