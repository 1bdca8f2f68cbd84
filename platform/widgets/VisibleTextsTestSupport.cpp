/*
 * Walks the object tree under a root and gathers the texts found there, then checks such a list
 * for words of other desktops. Besides child objects, the walk follows a widget's actions, an
 * action's submenu and a tool button's menu, which need not be children of what shows them. It
 * runs twice, first to let menus fill themselves and then to read. Visibility is not checked, so
 * texts of hidden widgets count too.
 */
#include "platform/widgets/VisibleTextsTestSupport.h"

#include "platform/widgets/ElidingLabel.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSet>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>

namespace pelko::platform::testing {

namespace {

// One pass over the tree. With openMenus set it also makes menus build their items; the texts such
// a pass collects are dropped by the caller.
class Collector {
public:
    explicit Collector(bool openMenus) : m_openMenus(openMenus) {}

    QStringList texts;

    void visit(const QObject* object) {
        // Null is accepted because an action or tool button may have no menu. The set keeps an
        // object reached by two ways, such as an action that is both a child and in a widget's
        // action list, from being read twice, and ends cycles between a menu and its own action.
        if (!object || m_seen.contains(object))
            return;
        m_seen.insert(object);
        // Emitted before the menu's actions are read, so the walk goes on into the items just
        // built and opens their submenus as well. The menu itself is never shown.
        if (const auto* menu = qobject_cast<const QMenu*>(object); menu && m_openMenus)
            emit const_cast<QMenu*>(menu)->aboutToShow();
        if (const auto* widget = qobject_cast<const QWidget*>(object))
            visitWidget(*widget);
        if (const auto* action = qobject_cast<const QAction*>(object))
            visitAction(*action);
        for (const QObject* child : object->children())
            visit(child);
    }

private:
    void add(const QString& text) {
        if (!text.trimmed().isEmpty())
            texts << text;
    }

    void visitAction(const QAction& action) {
        add(action.text());
        // An action without a tooltip of its own reports one made from its text, which would be a
        // duplicate. That default drops the mnemonic mark, so "&Open" still adds "Open" as well.
        if (action.toolTip() != action.text())
            add(action.toolTip());
        add(action.statusTip());
        visit(action.menu());
    }

    void visitWidget(const QWidget& widget) {
        // A title set on a child widget is not shown in a title bar, so only windows count.
        if (widget.isWindow())
            add(widget.windowTitle());
        add(widget.toolTip());
        for (const QAction* action : widget.actions())
            visit(action);
        // The first matching branch wins, so a widget is read as one kind only. A type derived
        // from another listed here would need its branch before that of its base.
        if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
            add(label->text());
        } else if (const auto* eliding = qobject_cast<const ElidingLabel*>(&widget)) {
            add(eliding->text());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
            add(button->text());
            if (const auto* tool = qobject_cast<const QToolButton*>(&widget))
                visit(tool->menu());
        } else if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) {
            add(field->text());
            add(field->placeholderText());
        } else if (const auto* box = qobject_cast<const QComboBox*>(&widget)) {
            for (int i = 0; i < box->count(); ++i)
                add(box->itemText(i));
        } else if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) {
            add(group->title());
        } else if (const auto* tabs = qobject_cast<const QTabBar*>(&widget)) {
            for (int i = 0; i < tabs->count(); ++i)
                add(tabs->tabText(i));
        } else if (const auto* view = qobject_cast<const QAbstractItemView*>(&widget);
                   view && view->model()) {
            // Reads the first column of the rows directly under the view's root; further columns
            // and nested rows are left out. A role without data gives an empty string, which add
            // drops.
            const QAbstractItemModel& model = *view->model();
            for (int row = 0; row < model.rowCount(view->rootIndex()); ++row)
                for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)})
                    add(model.index(row, 0, view->rootIndex()).data(role).toString());
        }
        // Stands apart from the chain above. The box's inner labels are also visited as children,
        // so its text can appear more than once.
        if (const auto* alert = qobject_cast<const QMessageBox*>(&widget)) {
            add(alert->text());
            add(alert->informativeText());
            add(alert->detailedText());
        }
    }

    bool m_openMenus;
    QSet<const QObject*> m_seen;
};

}  // namespace

QStringList visibleTexts(const QObject& root) {
    // A menu made when it opens has its items only then: every menu is opened first, and the
    // texts are read once no menu is being made again under the reader.
    Collector(true).visit(&root);
    // A new collector starts with an empty set of seen objects; the first one would skip
    // everything.
    Collector collector(false);
    collector.visit(&root);
    return collector.texts;
}

::testing::AssertionResult usesThisDesktopsWords(const QStringList& texts) {
    // An empty list fails, because a check that read nothing would otherwise pass unnoticed.
    if (texts.isEmpty())
        return ::testing::AssertionFailure() << "no text was read";
    // "Zoom" is the window item this desktop calls "Maximize"; "macOS" as what handles things
    // here names this computer's system, which macOS is not.
    static const QRegularExpression words(
        QStringLiteral("\\b(Dock|Finder|Mac|Cmd|Zoom|by macOS)\\b|\u2318|\u2325"));
    QStringList found;
    for (const QString& text : texts) {
        // Rich text is read as it shows, without its tags.
        QString shown = text;
        // A word split by tags, as in "Do<b>ck</b>", is found this way, and tag names or
        // attributes cannot match.
        if (Qt::mightBeRichText(text)) {
            QTextDocument document;
            document.setHtml(text);
            shown = document.toPlainText();
        }
        // Matching is case-sensitive and goes through the whole text, so a word that occurs twice
        // is reported twice.
        for (auto match = words.globalMatch(shown); match.hasNext();)
            found << QStringLiteral("%1 in \"%2\"").arg(match.next().captured(0), shown);
    }
    if (found.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << found.join('\n').toStdString() << "\namong: " << texts.join(" | ").toStdString();
}

}  // namespace pelko::platform::testing
