#pragma once
// The library's alerts, from the window and from its sheets alike: the title in bold above the
// message, the title also as the caption. Both are plain text, since names and sentences come from
// bundles and the framework.

#include <QMessageBox>

namespace pelko::app {

// Made window-modal to `parent` and deleted on close; the caller adds buttons and opens it.
QMessageBox* makeTitledAlert(QWidget* parent, const QString& objectName, QMessageBox::Icon icon,
                             const QString& title, const QString& message);

}  // namespace pelko::app
