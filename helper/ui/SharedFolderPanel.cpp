/*
 * Links the sheet to its delegate. m_entries keeps the latest list whether or not a sheet is open:
 * setEntries stores it and passes it to an open sheet's model, and show fills a new model from it.
 * Edits run the other way, from the model's callbacks to the delegate, and leave m_entries alone.
 */
#include "helper/ui/SharedFolderPanel.h"

#include "helper/ui/SharedFolderPanelModel.h"
#include "helper/ui/SharedFolderPanelView.h"

#include <QPointer>

namespace pelko::helper {

SharedFolderPanel::SharedFolderPanel(platform::OpenPanel chooseFolder, QObject* parent)
    : SheetPanel(parent), m_chooseFolder(std::move(chooseFolder)) {}

void SharedFolderPanel::setEntries(std::vector<SharedFolderEntry> entries) {
    m_entries = std::move(entries);
    if (auto* model = this->model<SharedFolderPanelModel>())
        model->setEntries(m_entries);
}

void SharedFolderPanel::show(QWidget* parent) {
    auto* model = new SharedFolderPanelModel();
    model->setEntries(m_entries);
    // The callbacks may outlive the panel; the pointer then turns null and the edit is dropped.
    // The delegate is read at each call, so one set after show is used too.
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
    model->onDone = closer();
    begin(parent, "Shared Folders", "sharedFolderSheet", new SharedFolderPanelView(model, m_chooseFolder),
          model, preferredContentSize);
}

}  // namespace pelko::helper
