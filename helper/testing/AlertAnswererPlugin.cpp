// Test fixture, loaded into a helper process by Qt itself (QT_PLUGIN_PATH and
// QT_QPA_GENERIC_PLUGINS="pelkoalertanswerer:answers=Quit|OK;log=<file>"): answers each modal
// message box with the first listed button it has, after writing the box (with the title of the
// window it waits on) as one JSON line to the log; a box without any of them is logged and left waiting. It counts itself among the application's
// alert attendants ("alertAttendants"), as any automation that answers alerts on a display nobody sees would.
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace {

class AlertAnswerer : public QObject {
public:
    AlertAnswerer(QStringList answers, QString logPath)
        : m_answers(std::move(answers)), m_logPath(std::move(logPath)) {
        qApp->setProperty("alertAttendants", qApp->property("alertAttendants").toInt() + 1);
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &AlertAnswerer::answer);
        timer->start(50);
    }

private:
    void answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == m_answered || box == m_logged || !box->isVisible())
            return;
        m_logged = box;
        QJsonArray buttons;
        for (QAbstractButton* button : box->buttons())
            buttons.append(button->text());
        // The title of the window the alert waits on says the state the helper is in meanwhile.
        const QString windowTitle = box->parentWidget() ? box->parentWidget()->window()->windowTitle() : QString();
        const QJsonObject record{{"title", box->text()},
                                 {"informativeText", box->informativeText()},
                                 {"buttons", buttons},
                                 {"windowTitle", windowTitle}};
        QFile log(m_logPath);
        if (log.open(QIODevice::Append)) {
            log.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + "\n");
            log.close();
        }
        for (const QString& answer : m_answers) {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == answer) {
                    m_answered = box;
                    button->click();
                    return;
                }
            }
        }
    }

    QStringList m_answers;
    QString m_logPath;
    QPointer<QMessageBox> m_answered;
    // An alert none of the answers fits stays up, logged once.
    QPointer<QMessageBox> m_logged;
};

}  // namespace

class AlertAnswererPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "AlertAnswererPlugin.json")

public:
    QObject* create(const QString& key, const QString& parameters) override {
        // The environment reaches the helper's children too (the guest is a QGuiApplication):
        // only a widget application has message boxes to answer.
        if (key != QLatin1String("pelkoalertanswerer") ||
            !qobject_cast<QApplication*>(QCoreApplication::instance()))
            return nullptr;
        QStringList answers;
        QString logPath;
        for (const QString& part : parameters.split(';')) {
            if (part.startsWith("answers="))
                answers = part.mid(8).split('|');
            else if (part.startsWith("log="))
                logPath = part.mid(4);
        }
        return new AlertAnswerer(answers, logPath);
    }
};

#include "AlertAnswererPlugin.moc"
