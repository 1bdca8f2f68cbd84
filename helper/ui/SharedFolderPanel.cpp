#include "helper/ui/SharedFolderPanel.h"

#include "helper/ui/SharedFolderPanelModel.h"
#include "helper/ui/SharedFolderPanelView.h"
#include "platform/widgets/SheetWindow.h"

namespace pelko::helper {

SharedFolderPanel::SharedFolderPanel(platform::OpenPanel chooseFolder, QObject* parent)
    : QObject(parent), m_chooseFolder(std::move(chooseFolder)) {}

SharedFolderPanel::~SharedFolderPanel() {
    close();
}

void SharedFolderPanel::setEntries(std::vector<SharedFolderEntry> entries) {
    m_entries = std::move(entries);
    if (m_model)
        m_model->setEntries(m_entries);
}

void SharedFolderPanel::show(QWidget* parent) {
    auto* model = new SharedFolderPanelModel();
    model->setEntries(m_entries);
    QPointer<SharedFolderPanel> self(this);
    model->onAdd = [self](const std::string& path, bool readOnly) {
        if (self && self->m_delegate)
            self->m_delegate->sharedFolderPanelDidAddFolder(*self, path, readOnly);
    };
    model->onRemove = [self](const QUuid& id) {
        if (self && self->m_delegate)
            self->m_delegate->sharedFolderPanelDidRemoveFolder(*self, id);
    };
    model->onToggleReadOnly = [self](const QUuid& id, bool readOnly) {
        if (self && self->m_delegate)
            self->m_delegate->sharedFolderPanelDidSetReadOnly(*self, readOnly, id);
    };
    model->onDone = [self] {
        if (self)
            self->close();
    };

    auto* sheet = new platform::SheetWindow(
        parent, "Shared Folders", new SharedFolderPanelView(model, m_chooseFolder), preferredContentSize);
    sheet->setObjectName("sharedFolderSheet");
    model->setParent(sheet);
    sheet->setOnEnded([self] {
        if (self)
            self->close();
    });
    m_model = model;
    m_sheetWindow = sheet;
    sheet->begin();
}

void SharedFolderPanel::close() {
    if (m_sheetWindow)
        m_sheetWindow->end();
    m_sheetWindow = nullptr;
    m_model = nullptr;
}

QWidget* SharedFolderPanel::sheetWindow() const {
    return m_sheetWindow;
}

}  // namespace pelko::helper
