#pragma once
// The VM sheets' form rows: a semibold 12-point label in a 120-point column followed by its
// controls, and orange warning notes indented by that column.

#include <QString>
#include <initializer_list>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QWidget;

namespace pelko::app::SheetForm {

constexpr int labelWidth = 120;

// Adds "label | widgets…" to `layout`; a widget given as nullptr stands for a stretch.
void addLabelRow(QBoxLayout* layout, const QString& label, std::initializer_list<QWidget*> widgets);
// A row with the warning symbol and `text`, wrapping; returns the row, whose text label is named `textName`.
QWidget* noteRow(const QString& text, const QString& textName, QWidget* parent);
// A caption in the secondary colour after a field ("cores", "GiB").
QLabel* unitLabel(const QString& text, QWidget* parent);
// A size field at most 120 wide.
QLineEdit* sizeField(const QString& text, const QString& placeholder, const QString& name, QWidget* parent);
// The sheet's window-modal failure alert with one "OK"; the text is shown as plain text.
void showErrorAlert(QWidget* sheet, const QString& name, const QString& title, const QString& text);

}  // namespace pelko::app::SheetForm
