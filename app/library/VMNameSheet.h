#pragma once
// What the clone and snapshot sheets share: a title naming the VM, one name field, a note, and
// "Cancel" beside a confirming button. The work runs on a worker with the trimmed name; a failure
// opens an alert over the sheet, which keeps the name as typed. A copy made without some of the
// guest's files (kit::LeftOutOfCopyError) opens an alert that says what it lacks, and the sheet
// closes with it.

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelko::app {

class VMNameSheet : public QWidget {
    Q_OBJECT
public:
    struct Texts {
        QString idPrefix;  // the start of every objectName: "<prefix>.nameField", "<prefix>.sheet", …
        QString title;
        QString placeholder;
        QString note;
        QString confirm;
        QString failureTitle;
        QString leftOutTitle;  // the alert of a copy made without some of the guest's files
    };
    // Runs on a worker; returns none on success, else the failure's text (empty when unknown).
    using Work = std::function<std::optional<QString>(const QString& name)>;
    // Builds the content given the callback that closes the sheet holding it.
    using Make = std::function<VMNameSheet*(std::function<void()> close)>;

    // `close` ends the sheet; it runs after a success and for "Cancel".
    VMNameSheet(Texts texts, Work work, std::function<void()> close, QWidget* parent = nullptr);
    // Opens the content `make` builds on `window`; `closed` runs once when the sheet has gone.
    static void present(const Make& make, const QString& windowTitle, QWidget* window,
                        std::function<void()> closed);

    bool isWorking() const { return m_isWorking; }
    QString trimmedName() const;
    void setNote(const QString& note);
    // Shows a note saying why the work cannot be done here, or not yet; the confirming button stays
    // off, and the action ignores it, while that note stands.
    void setRefusal(const QString& note);
    // Lifts a refusal: the work can be done, under `note`.
    void allow(const QString& note);

protected:
    void setName(const QString& name);
    // The confirming action: ignored while the trimmed name is empty or the work runs.
    void confirm();

private:
    // What the work came to: a failure, or a copy made that lacks what `leftOut` says, or neither.
    struct Outcome {
        std::optional<QString> failure;
        std::optional<QString> leftOut;
    };
    void finished(const Outcome& outcome);
    void updateButtons();

    QString m_idPrefix;
    QString m_failureTitle;
    QString m_leftOutTitle;
    Work m_work;
    std::function<void()> m_close;
    bool m_isWorking = false;
    bool m_isRefused = false;

    QLineEdit* m_name;
    QLabel* m_note;
    QPushButton* m_cancelButton;
    QPushButton* m_confirmButton;
};

}  // namespace pelko::app
