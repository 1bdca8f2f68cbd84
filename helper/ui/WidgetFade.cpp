// Opacity through a graphics effect: the only per-widget alpha Qt offers for child widgets.
#include "helper/ui/WidgetFade.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>

namespace pelko::helper {

namespace {

// Setting an effect deletes the one a widget had, so an opacity effect already there is reused: it
// carries the current opacity and any running fade. An effect of another kind is replaced.
QGraphicsOpacityEffect* effectOf(QWidget* widget) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        return effect;
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1.0);
    widget->setGraphicsEffect(effect);
    return effect;
}

void stopRunningFade(QGraphicsOpacityEffect* effect) {
    // Fades are found as direct children of the effect, which is why animate() makes the effect
    // their parent.
    for (auto* animation : effect->findChildren<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly)) {
        animation->stop();
        animation->deleteLater();
    }
}

}  // namespace

// Only reads: a widget never faded counts as opaque and gets no effect installed.
double WidgetFade::opacity(const QWidget* widget) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        return effect->opacity();
    return 1.0;
}

void WidgetFade::setOpacity(QWidget* widget, double opacity) {
    auto* effect = effectOf(widget);
    stopRunningFade(effect);
    effect->setOpacity(opacity);
}

void WidgetFade::animate(QWidget* widget, double toOpacity, std::function<void()> completion) {
    auto* effect = effectOf(widget);
    stopRunningFade(effect);
    // No start value is set, so a fade that replaces another goes on from the opacity reached so
    // far, without a jump.
    auto* animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setDuration(durationMilliseconds);
    animation->setEndValue(toOpacity);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    // A timer of its own, not the animation's end, because a later fade stops and deletes the
    // animation. With the widget as context, the completion is dropped if the widget is destroyed
    // first.
    if (completion)
        QTimer::singleShot(durationMilliseconds, widget, std::move(completion));
}

}  // namespace pelko::helper
