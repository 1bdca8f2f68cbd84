// Process names come from the guest: the label draws them as plain text.
#include "helper/ui/PortRow.h"

#include "helper/ui/PopoverWidgets.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/SystemSymbol.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

namespace pelko::helper {

namespace {

constexpr int copySymbolSize = 16;
constexpr int removeSymbolSize = 18;
// These three names are dynamic properties set on the button itself. copyLocalAddress is static
// and gets only a button, so what must survive from one copy to the next is kept there and not in
// a PortRow.
constexpr const char* restingSymbolProperty = "restingSymbol";
constexpr const char* restingDescriptionProperty = "restingSymbolDescription";
constexpr const char* copyGenerationProperty = "copyGeneration";

}  // namespace

PortRow::PortRow(std::uint16_t hostPort, std::uint16_t guestPort, const std::optional<QString>& processName,
                 std::uint16_t copyTag, std::uint16_t removeTag) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // makeSymbol may return null, and the row then begins with its label.
    if (QLabel* symbol = popover::makeSymbol(QStringLiteral("powerplug"), QStringLiteral("Port"), 14))
        layout->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* label =
        popover::makeElidingLabel(text(hostPort, guestPort, processName), 12, popover::Tone::primary);
    label->setObjectName(QStringLiteral("portRow.label"));
    // The ports always show whole; a long process name gives way instead.
    label->setKeptEnd(int(text(hostPort, guestPort, std::nullopt).size()));
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(label, 1, Qt::AlignVCenter);

    m_copyButton = popover::makeSymbolButton(QStringLiteral("doc.on.clipboard"), QStringLiteral("Copy URL"),
                                             copySymbolSize);
    m_copyButton->setObjectName(QStringLiteral("portRow.copyButton"));
    // The tag is the only link from a button back to its port, and tagOf reads it under the same
    // property name. The two tags are separate arguments, so the buttons of one row may carry
    // different ports.
    m_copyButton->setProperty(tagProperty, copyTag);
    m_removeButton = popover::makeSymbolButton(QStringLiteral("xmark.octagon"),
                                               QStringLiteral("Block port forward"), removeSymbolSize);
    m_removeButton->setObjectName(QStringLiteral("portRow.removeButton"));
    m_removeButton->setProperty(tagProperty, removeTag);
    layout->addWidget(m_copyButton, 0, Qt::AlignVCenter);
    layout->addWidget(m_removeButton, 0, Qt::AlignVCenter);
}

// A missing name and an empty one give the same text, without a leading space. The ports must stay
// last: the constructor measures this text without a name and has the label keep that many
// characters at the end, 7 for "8080→80".
QString PortRow::text(std::uint16_t hostPort, std::uint16_t guestPort,
                      const std::optional<QString>& processName) {
    QString result;
    if (processName && !processName->isEmpty())
        result = platform::DisplayText::plain(*processName) + QLatin1Char(' ');
    return result + QString::number(hostPort) + QChar(0x2192) + QString::number(guestPort);
}

// A button without the property gives 0, since an invalid QVariant converts to 0. The button must
// not be null.
std::uint16_t PortRow::tagOf(const QObject* button) {
    return static_cast<std::uint16_t>(button->property(tagProperty).toUInt());
}

void PortRow::copyLocalAddress(QAbstractButton* button, std::uint16_t hostPort) {
    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString("http://localhost:" + std::to_string(hostPort));

    // A second copy within the moment keeps the button's own symbol to come back to, and only the
    // latest copy's moment ends the checkmark.
    if (!button->property(restingSymbolProperty).isValid()) {
        button->setProperty(restingSymbolProperty, platform::SystemSymbol::nameOf(button));
        button->setProperty(restingDescriptionProperty, button->accessibleName());
    }
    // An unset property reads as 0, so the first copy is generation 1. With copies at 0 ms and 500
    // ms, the timer firing at 800 ms holds 1, finds 2 and leaves the checkmark; the one at 1300 ms
    // holds 2 and restores the symbol.
    const uint generation = button->property(copyGenerationProperty).toUInt() + 1;
    button->setProperty(copyGenerationProperty, generation);
    const QSize size = button->iconSize();
    const QColor tint = popover::color(button, popover::Tone::secondary);
    platform::SystemSymbol::show(button, QStringLiteral("checkmark"), QStringLiteral("Copied"), size, tint);
    // The button is also the timer's context object, so Qt drops the call if the button is
    // destroyed first and the captured pointer is never used after that. Size and tint are
    // captured by value, which draws the returning symbol with the same ones as the checkmark.
    QTimer::singleShot(copiedFeedbackDuration, button, [button, generation, size, tint] {
        if (button->property(copyGenerationProperty).toUInt() != generation)
            return;
        platform::SystemSymbol::show(button, button->property(restingSymbolProperty).toString(),
                                     button->property(restingDescriptionProperty).toString(), size, tint);
    });
}

}  // namespace pelko::helper
