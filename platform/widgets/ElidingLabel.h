#pragma once
// A one-line label that shortens its text in the middle ("report-2…-final.pdf") when it has less
// room than the text needs, so both the start and the end of a name stay readable. The text is
// drawn as it is, never read as markup. Names may ask to be cut at their end instead.

#include <QString>
#include <QWidget>

namespace pelko::platform {

class ElidingLabel : public QWidget {
    Q_OBJECT

public:
    explicit ElidingLabel(const QString& text = {}, QWidget* parent = nullptr,
                          Qt::TextElideMode elideMode = Qt::ElideMiddle);

    QString text() const { return m_text; }
    void setText(const QString& text);
    // The last `characters` of the text always show whole (numbers that must stay readable);
    // only the text before them is shortened, and the label is never narrower than they need.
    void setKeptEnd(int characters);
    // The text as it is drawn at the present width.
    QString displayedText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString m_text;
    Qt::TextElideMode m_elideMode;
    int m_keptEnd = 0;
};

}  // namespace pelko::platform
