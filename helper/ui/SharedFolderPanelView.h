#pragma once
// The content of the "Shared Folders" sheet: the folder list editor over the model's folders and
// "Done", the default button.

#include "platform/widgets/OpenPanel.h"

#include <QPointer>
#include <QWidget>

namespace pelko::helper {

class SharedFolderCallbackListView;
class SharedFolderPanelModel;

class SharedFolderPanelView : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumContentWidth = 440;

    SharedFolderPanelView(SharedFolderPanelModel* model, platform::OpenPanel chooseFolder,
                          QWidget* parent = nullptr);

private:
    QPointer<SharedFolderPanelModel> m_model;
    SharedFolderCallbackListView* m_list;
};

}  // namespace pelko::helper
