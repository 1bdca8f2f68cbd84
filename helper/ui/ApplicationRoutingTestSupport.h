#pragma once
// The helper application's look at input before the normal dispatch, as it installs it, in front
// of the real windows of a test: presses and keys reach the popover routing first.

#include "helper/runtime/HelperEventFilter.h"

#include <QObject>

namespace pelko::helper::testing {

class ApplicationRouting : public QObject {
public:
    explicit ApplicationRouting(HelperEventFilter& filter);
    ~ApplicationRouting() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    HelperEventFilter& m_filter;
};

}  // namespace pelko::helper::testing
