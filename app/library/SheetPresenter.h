#pragma once
// Opens the library window's sheets. The window hands each sheet a `closed` callback that clears
// the field which keeps it open; without a presenter no sheet opens and no field is set.

#include "app/shell/App2VM.h"

#include <functional>

class QWidget;

namespace pelko::app {

class SheetPresenter {
public:
    enum class Sheet { create, createSnapshot, edit, install, clone };
    virtual ~SheetPresenter() = default;
    // `vm` is empty only for the create sheet.
    virtual void present(Sheet sheet, QWidget* window, const std::optional<App2VM>& vm,
                         std::function<void()> closed) = 0;
};

}  // namespace pelko::app
