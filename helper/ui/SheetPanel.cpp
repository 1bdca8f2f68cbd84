/*
 * Puts a view in a sheet window and lets go of it when it ends. begin() hands the sheet a
 * closer(), so an ending the sheet reports and a direct close() run the same code.
 */
#include "helper/ui/SheetPanel.h"

#include "platform/widgets/SheetWindow.h"

namespace pelko::helper {

SheetPanel::SheetPanel(QObject* parent) : QObject(parent) {}

SheetPanel::~SheetPanel() {
    close();
}

void SheetPanel::begin(QWidget* parent, const QString& title, const QString& objectName, QWidget* view,
                       QObject* model, QSize contentSize) {
    auto* sheet = new platform::SheetWindow(parent, title, view, contentSize);
    sheet->setObjectName(objectName);
    // The model is destroyed with the sheet, after which m_model reads as null.
    model->setParent(sheet);
    sheet->setOnEnded(closer());
    m_model = model;
    m_sheetWindow = sheet;
    sheet->begin();
}

std::function<void()> SheetPanel::closer() {
    // A weak pointer, so a call that comes after the panel is gone does nothing.
    return [self = QPointer<SheetPanel>(this)] {
        if (self)
            self->close();
    };
}

void SheetPanel::close() {
    if (m_sheetWindow)
        m_sheetWindow->end();
    m_sheetWindow = nullptr;
    m_model = nullptr;
}

QWidget* SheetPanel::sheetWindow() const {
    return m_sheetWindow;
}

}  // namespace pelko::helper
