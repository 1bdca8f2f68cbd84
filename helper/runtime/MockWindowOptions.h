#pragma once
// The switches of the mock window mode ("--ui-testing"): its pictures, the number of files the
// guest seems to offer, a reduced toolbar, and the one panel to open.

#include <QString>
#include <QStringList>

#include <optional>

namespace pelko::helper {

struct MockWindowOptions {
    // In the order that decides which one opens when several are given.
    enum class Panel { none, clipboardPrompt, portForward, fileTransfer, sharedFolders };

    QString wallpaper = QStringLiteral("Desktop-Sequoia");
    std::optional<QString> contentImage;
    int queuedFileCount = 3;
    bool stripPanelItems = false;
    Panel panel = Panel::none;

    // Only a switch's first occurrence counts, and a switch with nothing after it counts as absent.
    static MockWindowOptions parse(const QStringList& arguments);
    // "file-1.txt" up to the count.
    QStringList queuedFileNames() const;

    bool operator==(const MockWindowOptions&) const = default;
};

}  // namespace pelko::helper
