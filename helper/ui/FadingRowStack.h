#pragma once
// The rows of a popover's list, one of which a button of its own fades out before it goes. A list
// that arrives while rows fade waits, and is built once the last of them is gone, so a row never
// jumps away under the pointer mid-fade.

#include <QObject>

#include <chrono>
#include <functional>

class QVBoxLayout;
class QWidget;

namespace pelko::helper {

class FadingRowStack : public QObject {
public:
    // `rebuild` fills `stack` from the owner's list; `settled` runs after each rebuild and each
    // row that went (the owner's counts and empty states).
    FadingRowStack(QVBoxLayout* stack, std::function<void()> rebuild, std::function<void()> settled,
                   QObject* parent);

    // How long a row takes to fade out (zero in tests).
    void setFadeDuration(std::chrono::milliseconds duration) { m_fadeDuration = duration; }
    // Builds the list now, or once the fading rows are gone.
    void rebuild();
    // Fades out the row that holds `button`, which is disabled; the row keeps its place until its
    // fade ends. `removed` runs first (the owner drops the entry and tells its delegate), with the
    // fade already counted, so a list it brings about waits. False when no row holds the button.
    bool fadeOutRowOf(QWidget* button, const std::function<void()>& removed);

private:
    QWidget* rowHolding(const QWidget* widget) const;
    // The row goes only while its fade is still its latest; a waiting list comes in either way.
    void rowFadedOut(QWidget* row, quint64 fadeGeneration);

    QVBoxLayout* m_stack;
    std::function<void()> m_rebuild;
    std::function<void()> m_settled;
    std::chrono::milliseconds m_fadeDuration;
    int m_rowsBeingRemoved = 0;
    bool m_needsRebuildAfterFade = false;
};

}  // namespace pelko::helper
