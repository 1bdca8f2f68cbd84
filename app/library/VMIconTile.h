#pragma once
// One square tile of the VM icon editor, 80 × 80: an optional grey rounded square behind its
// content (a symbol, a picture cut to fill the square, or the "Upload" symbol with its word), and
// the selection ring drawn inside its edge.

#include <QAbstractButton>
#include <QImage>

namespace pelko::app {

class VMIconTile : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int side = 80;
    static constexpr qreal cornerRadius = 14.484375;

    explicit VMIconTile(QWidget* parent = nullptr);

    void setSelectedTile(bool selected);
    bool isSelectedTile() const { return m_selected; }
    void setShowsBackground(bool shows);
    bool showsBackground() const { return m_showsBackground; }
    // Content: a symbol at 32 points, or a picture; `caption` puts a word under a smaller symbol.
    void showSymbol(const QString& name, const QString& caption = {});
    void showPicture(const QImage& picture);
    QString symbolName() const { return m_symbol; }
    bool showsPicture() const { return !m_picture.isNull(); }

    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_selected = false;
    bool m_showsBackground = true;
    QString m_symbol;
    QString m_caption;
    QImage m_picture;
};

}  // namespace pelko::app
