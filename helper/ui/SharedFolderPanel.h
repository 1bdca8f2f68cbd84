#pragma once
// The "Shared Folders" sheet on the VM window. It decides nothing: adds, removes and read-only
// changes go to its delegate (the toolbar, on to the helper's controller), and a row changes only
// when the controller's new list comes back through setEntries.

#include "helper/ui/SharedFolderEntry.h"
#include "helper/ui/SheetPanel.h"
#include "platform/widgets/OpenPanel.h"

#include <QSize>
#include <QUuid>

#include <string>
#include <vector>

class QWidget;

namespace pelko::helper {

class SharedFolderPanel;
class SharedFolderPanelModel;

class SharedFolderPanelDelegate {
public:
    virtual ~SharedFolderPanelDelegate() = default;
    virtual void sharedFolderPanelDidAddFolder(SharedFolderPanel& panel, const std::string& path,
                                               bool readOnly) = 0;
    virtual void sharedFolderPanelDidRemoveFolder(SharedFolderPanel& panel, const QUuid& id) = 0;
    virtual void sharedFolderPanelDidSetReadOnly(SharedFolderPanel& panel, bool readOnly,
                                                 const QUuid& id) = 0;
};

class SharedFolderPanel : public SheetPanel {
    Q_OBJECT

public:
    static constexpr QSize preferredContentSize{480, 300};

    // `chooseFolder` asks the user for the folder to add; the system's file dialog by default.
    explicit SharedFolderPanel(platform::OpenPanel chooseFolder = platform::systemOpenPanel(),
                               QObject* parent = nullptr);

    // Not owned; the owner clears it before it goes away.
    void setDelegate(SharedFolderPanelDelegate* delegate) { m_delegate = delegate; }

    void setEntries(std::vector<SharedFolderEntry> entries);
    const std::vector<SharedFolderEntry>& entries() const { return m_entries; }
    // Begins the sheet on `parent`'s window.
    void show(QWidget* parent);

private:
    SharedFolderPanelDelegate* m_delegate = nullptr;
    platform::OpenPanel m_chooseFolder;
    std::vector<SharedFolderEntry> m_entries;
};

}  // namespace pelko::helper
