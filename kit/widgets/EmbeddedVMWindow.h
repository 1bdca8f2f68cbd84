#pragma once
// The top-level window of an in-process VM: one content view filling it, and a delegate's say
// over closing. Main thread only, like every widget.

#include <QWidget>

#include <functional>

namespace pelko::kit {

class EmbeddedVMWindow : public QWidget {
public:
    EmbeddedVMWindow();

    // The view that fills the window, or nullptr.
    QWidget* contentView() const { return m_contentView; }
    // Takes the view (nullptr leaves the window empty); the previous one is deleted.
    void setContentView(QWidget* view);

    // Asked before the window closes; false keeps it open. Unset lets it close.
    std::function<bool()> shouldClose;
    // Told when the window is about to close.
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_contentView = nullptr;
};

}  // namespace pelko::kit
