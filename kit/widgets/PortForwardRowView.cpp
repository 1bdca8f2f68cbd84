/*
 * Builds one row as a horizontal strip: two fixed-width labels with an arrow between them, a
 * stretch, then the remove button. The ports are turned into text once, in the constructor, and
 * nothing here updates them, so a changed forward needs a new row. The removal callback is moved
 * into the button and the row keeps no copy.
 */
#include "kit/widgets/PortForwardRowView.h"

#include "platform/widgets/RemoveButtonView.h"
#include "platform/widgets/TextStyle.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>

namespace pelko::kit {

// The toolkit pieces every editor is made of.
using namespace platform;

namespace {

QLabel* monospaced(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    // The system's fixed font comes with a size of its own, so the body style's point size is put
    // on it.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(TextStyle::font(TextStyle::body).pointSizeF());
    label->setFont(font);
    return label;
}

}  // namespace

PortForwardRowView::PortForwardRowView(std::uint16_t hostPort, std::uint16_t guestPort,
                                       std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent) {
    setObjectName("portForwardRow");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(6);
    layout->addWidget(monospaced(QString("localhost:%1").arg(hostPort), this));
    layout->addWidget(TextStyle::symbol("arrow.right", TextStyle::caption, this));
    layout->addWidget(monospaced(QString("guest:%1").arg(guestPort), this));
    // Takes up the spare width, which pushes the remove button to the trailing edge.
    layout->addStretch(1);
    auto* remove = new RemoveButtonView(std::move(onRemove), this);
    remove->setObjectName("portForwardRemoveButton");
    remove->setToolTip("Remove");
    layout->addWidget(remove);
}

}  // namespace pelko::kit
