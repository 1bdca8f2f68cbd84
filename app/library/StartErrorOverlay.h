#pragma once
// The notice over the library list when the last VM start failed: a dark layer, the warning
// symbol, "Failed to Start VM", the failure's sentence and "Dismiss".

#include <QWidget>

class QLabel;

namespace pelko::app {

class StartErrorOverlay : public QWidget {
    Q_OBJECT
public:
    explicit StartErrorOverlay(QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_message = nullptr;
};

}  // namespace pelko::app
