#pragma once
// A sheet on the VM window that shows a model through its view. However it ends (the model's
// "Done" or "Cancel", Escape, the window's close control), the panel closes it once and lets go
// of both.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>

class QWidget;

namespace pelko::platform {
class SheetWindow;
}

namespace pelko::helper {

class SheetPanel : public QObject {
    Q_OBJECT

public:
    ~SheetPanel() override;

    void close();
    // The sheet while it is shown.
    QWidget* sheetWindow() const;

protected:
    explicit SheetPanel(QObject* parent);

    // Begins `view` in a sheet called `objectName` on `parent`'s window; the sheet owns `model`.
    void begin(QWidget* parent, const QString& title, const QString& objectName, QWidget* view,
               QObject* model, QSize contentSize);
    // The shown sheet's model, nullptr while none is shown.
    template <class Model>
    Model* model() const {
        return qobject_cast<Model*>(m_model.data());
    }
    // Closes the panel while it is there: what the model's "Done" does.
    std::function<void()> closer();

private:
    QPointer<platform::SheetWindow> m_sheetWindow;
    QPointer<QObject> m_model;
};

}  // namespace pelko::helper
