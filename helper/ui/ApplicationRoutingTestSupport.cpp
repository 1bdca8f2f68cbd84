/*
 * Offers events to a HelperEventFilter before their targets get them, from construction to
 * destruction; the filter is held by reference and must outlive this object.
 */
#include "helper/ui/ApplicationRoutingTestSupport.h"

#include <QCoreApplication>

namespace pelko::helper::testing {

ApplicationRouting::ApplicationRouting(HelperEventFilter& filter) : m_filter(filter) {
    qApp->installEventFilter(this);
}

ApplicationRouting::~ApplicationRouting() {
    qApp->removeEventFilter(this);
}

bool ApplicationRouting::eventFilter(QObject* watched, QEvent* event) {
    // Returning true stops the event here.
    return m_filter.consumes(event, watched->isWindowType());
}

}  // namespace pelko::helper::testing
