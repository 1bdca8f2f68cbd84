/*
 * Edits made in the folder list go out through the model's callbacks, and the rows are refilled
 * from the model when it emits entriesChanged, so the model stays the one place the folders are
 * read from. "Done" likewise just calls the model's onDone and closes nothing itself.
 */
#include "helper/ui/SharedFolderPanelView.h"

#include "helper/ui/SharedFolderCallbackListView.h"
#include "helper/ui/SharedFolderPanelModel.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::helper {

SharedFolderPanelView::SharedFolderPanelView(SharedFolderPanelModel* model, platform::OpenPanel chooseFolder,
                                             QWidget* parent)
    : QWidget(parent), m_model(model) {
    setObjectName("sharedFolderPanel");
    setMinimumWidth(minimumContentWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    // The entries are read at once, so the model passed in must not be null.
    m_list = new SharedFolderCallbackListView(
        m_model->entries(),
        [this](const std::string& path, bool readOnly) {
            // m_model turns null once the model is destroyed, and a callback may be unset; in both
            // cases the edit is dropped.
            if (m_model && m_model->onAdd)
                m_model->onAdd(path, readOnly);
        },
        [this](const QUuid& id) {
            if (m_model && m_model->onRemove)
                m_model->onRemove(id);
        },
        [this](const QUuid& id, bool readOnly) {
            if (m_model && m_model->onToggleReadOnly)
                m_model->onToggleReadOnly(id, readOnly);
        },
        std::move(chooseFolder), this);
    layout->addWidget(m_list, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* done = new QPushButton("Done", this);
    done->setObjectName("sharedFolderPanelDone");
    done->setDefault(true);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    connect(done, &QPushButton::clicked, this, [this] {
        if (m_model && m_model->onDone)
            m_model->onDone();
    });
    connect(m_model, &SharedFolderPanelModel::entriesChanged, this,
            [this] { m_list->setFolders(m_model->entries()); });
}

}  // namespace pelko::helper
