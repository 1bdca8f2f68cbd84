#pragma once
// The content of the "Port Forwards" sheet: the list editor over the model's forwards, the
// controller's error text under it, and "Cancel" and "Done", which both only close the sheet.

#include <QPointer>
#include <QWidget>

class QLabel;

namespace pelko::helper {

class PortForwardCallbackListView;
class PortForwardPanelModel;

class PortForwardPanelView : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumContentWidth = 340;

    explicit PortForwardPanelView(PortForwardPanelModel* model, QWidget* parent = nullptr);

private:
    void showExternalError();

    QPointer<PortForwardPanelModel> m_model;
    PortForwardCallbackListView* m_list;
    QLabel* m_externalError;
};

}  // namespace pelko::helper
