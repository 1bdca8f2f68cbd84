// Opacity through a graphics effect: the only per-widget alpha Qt offers for child widgets. The
// effect carries the generation of the widget's latest fade.
#include "platform/widgets/WidgetFade.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QTimer>

namespace pelko::platform {

namespace {

// Kept on the effect, not the widget, so the count starts again if the effect is replaced.
constexpr const char* generationProperty = "pelkoFadeGeneration";

// A widget holds one graphics effect at a time, so an effect of another kind is replaced here. The
// new one starts opaque, which leaves the widget looking as before.
QGraphicsOpacityEffect* effectOf(QWidget* widget) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        return effect;
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1.0);
    widget->setGraphicsEffect(effect);
    return effect;
}

// Stops a running fade and returns the generation of the one that takes over.
quint64 takeOver(QGraphicsOpacityEffect* effect) {
    // Finds the animations because animate makes them direct children of the effect. Stopping one
    // leaves the opacity where it had got to, and the next fade starts from there.
    for (auto* animation : effect->findChildren<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly)) {
        animation->stop();
        animation->deleteLater();
    }
    // An unset property reads as 0, so the first fade gets 1 and the next 2.
    const quint64 generation = effect->property(generationProperty).toULongLong() + 1;
    effect->setProperty(generationProperty, generation);
    return generation;
}

}  // namespace

double WidgetFade::opacity(const QWidget* widget) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        return effect->opacity();
    return 1.0;
}

void WidgetFade::setOpacity(QWidget* widget, double opacity) {
    auto* effect = effectOf(widget);
    // Must come before the new value is set, or a running animation would overwrite it.
    takeOver(effect);
    effect->setOpacity(opacity);
}

quint64 WidgetFade::generation(const QWidget* widget) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        return effect->property(generationProperty).toULongLong();
    // No fade returns 0, as takeOver counts from 1.
    return 0;
}

quint64 WidgetFade::animate(QWidget* widget, double toOpacity, std::chrono::milliseconds duration,
                            std::function<void()> completion, QObject* context) {
    auto* effect = effectOf(widget);
    const quint64 generation = takeOver(effect);
    if (duration.count() > 0) {
        // No start value is given, so the fade begins at the current opacity.
        auto* animation = new QPropertyAnimation(effect, "opacity", effect);
        animation->setDuration(static_cast<int>(duration.count()));
        animation->setEndValue(toOpacity);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        effect->setOpacity(toOpacity);
    }
    // The timer is independent of the animation, so stopping the fade does not cancel the
    // completion. It may also fire shortly before the animation's last step.
    if (completion)
        QTimer::singleShot(duration, context ? context : widget, std::move(completion));
    return generation;
}

}  // namespace pelko::platform
