// Named keys by table; everything else by the character the key stands for.
#include "platform/virt/GuestKeyMapping.h"

#include <array>
#include <utility>

namespace pelko::platform {

namespace {

constexpr std::array<std::pair<int, const char*>, 16> kNamedKeys{{
    {Qt::Key_Return, "Return"},
    {Qt::Key_Enter, "Enter"},
    {Qt::Key_Escape, "Escape"},
    {Qt::Key_Tab, "Tab"},
    // Shift-Tab arrives as its own key; the shift travels in the modifiers.
    {Qt::Key_Backtab, "Tab"},
    {Qt::Key_Space, "Space"},
    {Qt::Key_Backspace, "Backspace"},
    {Qt::Key_Delete, "Delete"},
    {Qt::Key_Left, "Left"},
    {Qt::Key_Right, "Right"},
    {Qt::Key_Up, "Up"},
    {Qt::Key_Down, "Down"},
    {Qt::Key_Home, "Home"},
    {Qt::Key_End, "End"},
    {Qt::Key_PageUp, "PageUp"},
    {Qt::Key_PageDown, "PageDown"},
}};

bool isPrintable(const QString& text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

std::vector<std::string> modifierNames(Qt::KeyboardModifiers modifiers) {
    std::vector<std::string> names;
    if (modifiers & Qt::ShiftModifier)
        names.push_back("shift");
    if (modifiers & Qt::ControlModifier)
        names.push_back("control");
    if (modifiers & Qt::AltModifier)
        names.push_back("option");
    if (modifiers & Qt::MetaModifier)
        names.push_back("command");
    return names;
}

}  // namespace

std::optional<GuestKeyEvent> GuestKeyMapping::keyEvent(int qtKey, Qt::KeyboardModifiers modifiers,
                                                       const QString& text, bool down) {
    GuestKeyEvent event;
    event.down = down;
    event.modifiers = modifierNames(modifiers);
    for (const auto& [key, name] : kNamedKeys)
        if (key == qtKey)
            event.key = name;
    if (event.key.empty() && qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F20)
        event.key = "F" + std::to_string(qtKey - Qt::Key_F1 + 1);
    if (!event.key.empty()) {
        if (qtKey == Qt::Key_Space)
            event.text = " ";
        return event;
    }

    if (isPrintable(text))
        event.text = text.toStdString();
    // Qt names a key by its unshifted character in upper case; with Control the text is a
    // control character, so the code is what says which key it was.
    if (qtKey >= 0x20 && qtKey <= 0x7e)
        event.key = QString(QChar(qtKey)).toLower().toStdString();
    else if (!event.text.empty())
        event.key = event.text;
    if (event.key.empty())
        return std::nullopt;
    return event;
}

}  // namespace pelko::platform
