#pragma once
// The chooser of a file or folder to open. Callers hold it as a value they can replace, so tests
// answer it themselves and never open a real file dialog.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace pelko::platform {

struct OpenPanelOptions {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    // The confirm button's text; the platform's own when empty.
    QString prompt;
    QString message;
    // Name filters such as "Images (*.png *.jpg)"; none means every file.
    QStringList nameFilters;
};

// The chosen item, or nothing when the user cancelled.
using OpenPanelCompletion = std::function<void(std::optional<std::filesystem::path>)>;
// Shows the chooser for `parent` and returns at once; the completion runs later, exactly once.
using OpenPanel = std::function<void(QWidget* parent, const OpenPanelOptions&, OpenPanelCompletion)>;

// A file dialog, window-modal on `parent`'s window.
OpenPanel systemOpenPanel();

}  // namespace pelko::platform
