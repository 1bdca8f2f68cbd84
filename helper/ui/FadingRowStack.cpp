/*
 * Removes rows from a layout with a fade and holds back rebuilds meanwhile. fadeOutRowOf() counts
 * a fade and rowFadedOut() uncounts it; while the count is above zero, rebuild() only leaves a
 * mark, and the last fade to finish acts on it. Calls during a fade thus merge into one rebuild.
 */
#include "helper/ui/FadingRowStack.h"

#include "helper/ui/FadeDurations.h"
#include "platform/widgets/WidgetFade.h"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace pelko::helper {

FadingRowStack::FadingRowStack(QVBoxLayout* stack, std::function<void()> rebuild,
                               std::function<void()> settled, QObject* parent)
    : QObject(parent),
      m_stack(stack),
      m_rebuild(std::move(rebuild)),
      m_settled(std::move(settled)),
      m_fadeDuration(rowRemovalFadeDuration) {}

void FadingRowStack::rebuild() {
    if (m_rowsBeingRemoved > 0) {
        m_needsRebuildAfterFade = true;
        return;
    }
    m_rebuild();
    m_settled();
}

QWidget* FadingRowStack::rowHolding(const QWidget* widget) const {
    for (int i = 0; i < m_stack->count(); ++i)
        if (QWidget* row = m_stack->itemAt(i)->widget(); row && row->isAncestorOf(widget))
            return row;
    return nullptr;
}

bool FadingRowStack::fadeOutRowOf(QWidget* button, const std::function<void()>& removed) {
    QWidget* row = rowHolding(button);
    if (!row)
        return false;
    ++m_rowsBeingRemoved;
    removed();
    // A second click would count and fade the same row again.
    button->setEnabled(false);
    // This object is the completion's context, so a waiting list comes in even if the row went
    // away meanwhile.
    QPointer<QWidget> fading = row;
    // The callback is made before animate() returns the number it has to compare, so the two share
    // a cell that is filled afterwards.
    auto generation = std::make_shared<quint64>();
    *generation = platform::WidgetFade::animate(
        row, 0.0, m_fadeDuration, [this, fading, generation] { rowFadedOut(fading, *generation); }, this);
    return true;
}

void FadingRowStack::rowFadedOut(QWidget* row, quint64 fadeGeneration) {
    if (row && platform::WidgetFade::generation(row) == fadeGeneration) {
        m_stack->removeWidget(row);
        delete row;
    }
    // Counted down even if the row is gone or fades anew; otherwise a waiting rebuild would never
    // run.
    --m_rowsBeingRemoved;
    if (m_rowsBeingRemoved == 0 && m_needsRebuildAfterFade) {
        m_needsRebuildAfterFade = false;
        m_rebuild();
    }
    m_settled();
}

}  // namespace pelko::helper
