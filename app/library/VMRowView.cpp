/*
 * Builds one row of the VM list: picture, name above OS version, status, then a start or install
 * button and a menu. The row changes no VM itself; clicks and finished renames go out through the
 * callbacks it was given. Renaming is a round trip: setRenaming swaps the label for the field,
 * finishRename reports the result, and the field stays until setRenaming(false) is called. The
 * status colour follows the palette through changeEvent.
 */
#include "app/library/VMRowView.h"

#include "app/library/VMContextMenu.h"
#include "app/library/VMRowIconView.h"
#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/DisplayText.h"
#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/PointerLeft.h"
#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelko::app {

namespace {

constexpr int statusWidth = 80;

// The tab needs its own test because Unicode files it under control characters. Line feeds and the
// line separator U+2028 match neither test, so trimming leaves them in place.
bool isNameSpace(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QFont headlineFont() {
    QFont font = platform::TextStyle::font(platform::TextStyle::body);
    font.setWeight(QFont::DemiBold);
    return font;
}

// Green that reads on both light and dark backgrounds.
QColor runningColour(const QPalette& palette) {
    // Lightness runs from 0 to 255. A window colour of #1e1e1e has 30 and gets the brighter green;
    // white has 255 and gets the darker one.
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(0x30, 0xd1, 0x58)
                                                             : QColor(0x24, 0x8a, 0x3d);
}

// A menu button drawn without the menu arrow. Drawn rather than styled away with a style
// sheet, which would give every row of the list a style of its own.
class MenuButtonWithoutArrow : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    // Only the option used for drawing loses its menu flags. The button keeps its menu and popup
    // mode, so a click still opens it.
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        option.features &= ~(QStyleOptionToolButton::HasMenu | QStyleOptionToolButton::MenuButtonPopup);
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
    }
};

// The button class is a parameter so that the ellipsis can use MenuButtonWithoutArrow and still
// share this setup. The symbol takes its colour from the parent's palette, as the new button has
// no look of its own yet.
template <typename Button = QToolButton>
Button* symbolButton(const QString& symbol, const QString& description, int pointSize, int box,
                     QWidget* parent) {
    auto* button = new Button(parent);
    button->setAutoRaise(true);
    button->setFixedSize(box, box);
    platform::SystemSymbol::show(button, symbol, description, QSize(pointSize, pointSize),
                                 parent->palette().color(QPalette::WindowText));
    return button;
}

}  // namespace

VMRowView::VMRowView(const App2VM& vm, VMActions actions, RenameActions rename, App2VMStore& store,
                     QWidget* parent)
    : QWidget(parent), m_vm(vm), m_actions(std::move(actions)), m_rename(std::move(rename)) {
    setObjectName(QStringLiteral("vmRow"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 8, 6);
    layout->addWidget(new VMRowIconView(vm.bundlePath, this));

    auto* nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(4);
    // Shown with line breaks and direction overrides made visible, as a name from before names
    // were checked may hold them.
    m_name = new platform::ElidingLabel(platform::DisplayText::plain(vm.name), this);
    m_name->setFont(headlineFont());
    m_name->setObjectName(QStringLiteral("vmRow.name"));
    m_name->setAccessibleName(QStringLiteral("vmRow.name"));
    // Holds the name as stored, whereas the label shows the form made for display.
    m_name->setAccessibleDescription(vm.name);
    m_name->setMinimumWidth(40);
    m_nameField = new QLineEdit(this);
    m_nameField->setObjectName(QStringLiteral("vmRow.nameField"));
    m_nameField->setPlaceholderText(QStringLiteral("VM Name"));
    m_nameField->setFont(headlineFont());
    m_nameField->hide();
    // The filter catches Escape and the loss of focus, which QLineEdit has no signal of its own to
    // tell apart from Return.
    m_nameField->installEventFilter(this);
    connect(m_nameField, &QLineEdit::returnPressed, this, [this] { finishRename(true); });
    auto* version = new platform::ElidingLabel(vm.osVersion, this);
    version->setFont(platform::TextStyle::font(platform::TextStyle::caption));
    platform::TextStyle::makeSecondary(version);
    version->setObjectName(QStringLiteral("vmRow.osVersion"));
    version->setAccessibleName(QStringLiteral("vmRow.osVersion"));
    version->setAccessibleDescription(vm.osVersion);
    nameColumn->addStretch(1);
    nameColumn->addWidget(m_name);
    nameColumn->addWidget(m_nameField);
    nameColumn->addWidget(version);
    nameColumn->addStretch(1);
    // The name column alone has a stretch factor, so it takes the spare width and the labels in it
    // elide when the row gets narrow.
    layout->addLayout(nameColumn, 1);
    layout->addSpacing(8);

    m_status = new QLabel(this);
    // Set before the text: by default QLabel guesses the format and would render a status that
    // looks like markup as rich text.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setText(vm.status);
    m_status->setFont(platform::TextStyle::font(platform::TextStyle::subheadline));
    m_status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // With the width fixed, a long status wraps onto more lines instead of taking room from the
    // name.
    m_status->setWordWrap(true);
    m_status->setFixedWidth(statusWidth);
    m_status->setObjectName(QStringLiteral("vmRow.status"));
    m_status->setAccessibleName(QStringLiteral("vmRow.status"));
    m_status->setAccessibleDescription(vm.status);
    applyStatusColour();
    layout->addWidget(m_status);
    layout->addSpacing(8);

    auto* actionGroup = new QHBoxLayout;
    actionGroup->setSpacing(8);
    if (vm.installed) {
        auto* play = symbolButton(QStringLiteral("play.circle.fill"), QStringLiteral("Start"), 20, 28, this);
        play->setObjectName(QStringLiteral("vmRow.playButton"));
        connect(play, &QToolButton::clicked, this, [this] {
            // Calling an empty std::function throws, so a row built without this action ignores
            // the click.
            if (m_actions.play)
                m_actions.play();
        });
        actionGroup->addWidget(play);
    } else {
        auto* install = new QPushButton(QStringLiteral("Install"), this);
        install->setObjectName(QStringLiteral("vmRow.installButton"));
        install->setDefault(true);  // the filled accent style of the platform
        install->setAutoDefault(false);
        install->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(install, &QPushButton::clicked, this, [this] {
            if (m_actions.requestInstall)
                m_actions.requestInstall();
        });
        actionGroup->addWidget(install);
    }
    auto* ellipsis = symbolButton<MenuButtonWithoutArrow>(QStringLiteral("ellipsis"), QStringLiteral("More"),
                                                          16, 24, this);
    ellipsis->setObjectName(QStringLiteral("vmRow.ellipsisMenu"));
    ellipsis->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new platform::DestructiveAwareMenu(ellipsis);
    menu->setObjectName(QStringLiteral("vmMenu"));
    // Built when it opens, so the snapshot list and the enabling are read afresh each time.
    App2VMStore* storePointer = &store;
    // The store is kept as a plain pointer and followed each time the menu opens, so it must
    // outlive the row.
    connect(menu, &QMenu::aboutToShow, this,
            [this, menu, storePointer] { VMContextMenu::populate(menu, m_vm, m_actions, *storePointer); });
    ellipsis->setMenu(menu);
    platform::noteThePointerLeftWhenMenuCloses(ellipsis);
    actionGroup->addWidget(ellipsis);
    layout->addLayout(actionGroup);
}

// Ignores case but wants the whole word: "RUNNING" matches, "Running now" does not.
bool VMRowView::showsRunningColour(const QString& status) {
    return status.toLower() == QLatin1String("running");
}

// Moves two bounds inwards and copies what lies between. For a space, a tab, "macOS Sonoma", a
// no-break space and a space, begin stops at 2 and end at 14, leaving the 12 characters of the
// name. In a blank text begin reaches end, the second loop does not run, and the result is empty.
// VMNameSheet uses the same rule.
QString VMRowView::trimmedName(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isNameSpace(text.at(begin)))
        ++begin;
    while (end > begin && isNameSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

void VMRowView::setRenaming(bool renaming) {
    if (renaming == m_isRenaming)
        return;
    // Set before the widgets change. Hiding a field that has the focus sends FocusOut, which
    // reaches finishRename through eventFilter; with the flag already false that call returns and
    // no cancel is reported.
    m_isRenaming = renaming;
    if (renaming) {
        // Starts from the stored name, not the label's display form, so an untouched name compares
        // equal in finishRename.
        m_nameField->setText(m_vm.name);
        m_name->hide();
        m_nameField->show();
        m_nameField->selectAll();
        m_nameField->setFocus(Qt::OtherFocusReason);
    } else {
        m_nameField->hide();
        m_name->show();
    }
}

// Reports a commit only for a name that is neither blank nor unchanged once trimmed; the rest
// counts as a cancel. For a VM called "Dev", typing " Dev " and pressing Return therefore cancels.
// The row stays in renaming mode until setRenaming(false) is called.
void VMRowView::finishRename(bool commit) {
    if (!m_isRenaming)
        return;
    const QString name = trimmedName(m_nameField->text());
    if (commit && !name.isEmpty() && name != m_vm.name) {
        if (m_rename.commitRename)
            m_rename.commitRename(name);
    } else if (m_rename.cancelRename) {
        m_rename.cancelRename();
    }
}

bool VMRowView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_nameField) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            finishRename(false);
            // Escape stops here, so it reaches neither the field nor a dialog around the list.
            return true;
        }
        // Leaving the field drops the edit instead of committing it. The event is passed on,
        // because the field needs it for its own focus handling.
        if (event->type() == QEvent::FocusOut)
            finishRename(false);
    }
    return QWidget::eventFilter(watched, event);
}

// Both the running green and the secondary colour depend on the palette, so a switch between light
// and dark has to pick them again. applyStatusColour sets the label's palette and not the row's,
// so it does not lead back here.
void VMRowView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyStatusColour();
}

void VMRowView::applyStatusColour() {
    // Reads the row's palette, since the label's own text colours were overwritten by earlier
    // calls.
    const QColor colour = showsRunningColour(m_vm.status)
                              ? runningColour(this->palette())
                              : platform::TextStyle::secondaryColor(this->palette());
    // Inside a list the label draws in the Text role, elsewhere in WindowText.
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    m_status->setPalette(palette);
}

}  // namespace pelko::app
