/*
 * Builds the rows, fields and alerts shared by the VM sheets out of Qt widgets, keeping no state
 * between calls. Callers pass the layout or parent that the new widgets join. The label column and
 * gap set up by addLabelRow are repeated as the left margin in noteRow, so the two must change
 * together.
 */
#include "app/library/SheetForm.h"

#include "app/library/TitledAlert.h"
#include "platform/widgets/TextStyle.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace pelko::app::SheetForm {

using platform::TextStyle;

namespace {
const QColor noteOrange(0xe0, 0x7b, 0x00);

// Labels as tall as a text field, text centred: their baseline meets the first control's.
void alignWithFields(QLabel* label) {
    // A temporary field is built just to ask the current style for its height.
    label->setMinimumHeight(QLineEdit().sizeHint().height());
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}
}  // namespace

void addLabelRow(QBoxLayout* layout, const QString& label, std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* title = new QLabel(label);
    title->setTextFormat(Qt::PlainText);
    QFont font = title->font();
    // Scales the default font instead of fixing a size: a 13-point default gives 12, a 26-point
    // one gives 24.
    font.setPointSizeF(12 * font.pointSizeF() / 13);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    title->setFixedWidth(labelWidth);
    alignWithFields(title);
    row->addWidget(title, 0, Qt::AlignTop);
    for (auto* widget : widgets) {
        // qobject_cast gives null for a null entry, so a stretch passes through here untouched.
        if (auto* label = qobject_cast<QLabel*>(widget))
            alignWithFields(label);
        if (widget)
            row->addWidget(widget, 0, Qt::AlignTop);
        else
            row->addStretch(1);
    }
    layout->addLayout(row);
}

QWidget* noteRow(const QString& text, const QString& textName, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    // The 12 matches the spacing in addLabelRow, so the note starts 132 in, level with the first
    // control.
    layout->setContentsMargins(labelWidth + 12, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(TextStyle::symbol("exclamationmark.triangle.fill", TextStyle::caption, row, noteOrange),
                      0, Qt::AlignTop);
    auto* label = TextStyle::label(text, TextStyle::caption, row);
    label->setObjectName(textName);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, noteOrange);
    label->setPalette(palette);
    // The text takes all the width left beside the symbol and wraps within it.
    layout->addWidget(label, 1);
    return row;
}

QLabel* unitLabel(const QString& text, QWidget* parent) {
    auto* label = TextStyle::label(text, TextStyle::body, parent);
    TextStyle::makeSecondary(label);
    return label;
}

QLineEdit* sizeField(const QString& text, const QString& placeholder, const QString& name, QWidget* parent) {
    auto* field = new QLineEdit(text, parent);
    field->setPlaceholderText(placeholder);
    field->setObjectName(name);
    field->setMaximumWidth(120);
    return field;
}

void showErrorAlert(QWidget* sheet, const QString& name, const QString& title, const QString& text) {
    auto* alert = makeTitledAlert(sheet, name, QMessageBox::Warning, title, text);
    alert->addButton("OK", QMessageBox::RejectRole);
    // Returns at once, so the caller carries on while the alert is still showing.
    alert->open();
}

}  // namespace pelko::app::SheetForm
