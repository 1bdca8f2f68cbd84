// The toolbar as host of the window's notice popovers: it opens each through the popover manager,
// keeps a reference to each open one so later state reaches it, and turns every answer into the
// delegate's decision. A close callback clears a slot only while it still holds the closing
// content, so a newer content of the same kind stays referenced.
#include "helper/ui/HelperToolbar.h"

#include "helper/common/HelperLog.h"
#include "helper/ui/PopoverManager.h"

namespace pelko::helper {

namespace {

// Ports are copied as they are and the order is kept, so row n of the result is mapping n. A name
// is converted from UTF-8, while a missing one stays nullopt rather than becoming an empty string.
std::vector<PortForwardNotificationContentViewController::Mapping> noticeMappings(
    const std::vector<HelperToolbar::PortMapping>& mappings) {
    std::vector<PortForwardNotificationContentViewController::Mapping> converted;
    for (const auto& mapping : mappings)
        converted.push_back({mapping.guest, mapping.host,
                             mapping.processName
                                 ? std::optional<QString>(QString::fromStdString(*mapping.processName))
                                 : std::nullopt});
    return converted;
}

}  // namespace

// A filled slot is not proof that a popover is open: present() without a manager leaves the slot
// filled. Asking the manager as well keeps such a leftover from blocking the next showing. A null
// content answers false.
bool HelperToolbar::holds(const PopoverContent* content) const {
    return content && m_popoverManager && m_popoverManager->contains(content);
}

// Without a manager nothing is shown and onClose never runs. Callers fill their slot before
// calling, so the close callback finds the content there however soon it comes.
void HelperToolbar::present(std::shared_ptr<PopoverContent> content,
                            std::function<void(HelperToolbar&)> onClose) {
    if (!m_popoverManager)
        return;
    // The QPointer reads null once the QObject is destroyed. Callbacks receive the toolbar as an
    // argument instead of capturing it, so this one check covers them all.
    const QPointer<HelperToolbar> self = this;
    m_popoverManager->show(std::move(content), [self, onClose = std::move(onClose)] {
        if (self)
            onClose(*self);
    });
}

// A null content or an absent manager makes this a no-op. It does not touch the slots; callers
// empty those themselves.
void HelperToolbar::dismissContent(const PopoverContent* content) {
    if (m_popoverManager && content)
        m_popoverManager->dismiss(content);
}

// ---- State pushed into open contents

void HelperToolbar::pushPortsPopoverEntries() {
    // With no Ports popover referenced nothing needs pushing: the next showing fills itself from
    // the same two fields.
    if (m_portForwardPermissionVC) {
        m_portForwardPermissionVC->updateEntries(m_portForwardEntries);
        m_portForwardPermissionVC->updateBlockedDescriptions(m_blockedPortDescriptions);
    }
}

void HelperToolbar::pushAutoPortMapEnabled() {
    if (m_portForwardPermissionVC)
        m_portForwardPermissionVC->updateAutoPortMapEnabled(m_autoPortMapEnabled);
}

void HelperToolbar::pushQueuedFileNames() {
    if (m_queuedFilesVC)
        m_queuedFilesVC->setFileNames(m_queuedFileNames);
}

void HelperToolbar::pushNotificationMappings() {
    // Replaces the notice's whole list, unlike addPortMappings, which gets just the new rows.
    if (m_portForwardNotificationVC)
        m_portForwardNotificationVC->setPortMappings(noticeMappings(m_notificationMappings));
}

void HelperToolbar::setPortForwardPermissionMappings(const std::vector<PortMapping>& mappings) {
    // The rows of the Ports list stay those of the running forwards, manual ones included: the
    // mappings only fill the notice of new automatic forwards.
    m_notificationMappings = mappings;
    // The list is stored even when no notice is referenced. Showing a notice empties it, so
    // mappings meant for a new notice must be set after showPortForwardNotificationPopover().
    pushNotificationMappings();
}

void HelperToolbar::addPortForwardPermissionMappings(const std::vector<PortMapping>& mappings) {
    // The stored list grows by the same rows the notice receives: with guest port 3000 stored and
    // 5173 added, the field holds both and the notice is handed just 5173. Duplicates are not
    // filtered here.
    m_notificationMappings.insert(m_notificationMappings.end(), mappings.begin(), mappings.end());
    if (m_portForwardNotificationVC) {
        m_portForwardNotificationVC->addPortMappings(noticeMappings(mappings));
    }
}

void HelperToolbar::setPortForwardProcessNames(const std::map<std::uint16_t, std::string>& names) {
    // Collects just the names that match a listed guest port. With mappings for 3000 and 5173 and
    // names for 3000 and 22, it ends up holding 3000 alone; 22 is ignored and 5173 keeps whatever
    // name it had.
    std::map<std::uint16_t, QString> shown;
    for (auto& mapping : m_notificationMappings)
        if (const auto found = names.find(mapping.guest); found != names.end()) {
            // Stored as well as shown, so notificationMappings() reports the name even while no
            // notice is open. Two mappings with the same guest port both get it.
            mapping.processName = found->second;
            shown[mapping.guest] = QString::fromStdString(found->second);
        }
    if (m_portForwardNotificationVC)
        m_portForwardNotificationVC->setProcessNames(shown);
}

// ---- Guest-tools explainer

void HelperToolbar::showPelkoToolsInstallInfo(QWidget* from, const PelkoToolsInstallExplainer& explainer) {
    // A null button neither opens an explainer nor closes the open one.
    if (!from)
        return;
    // A second click closes whichever explainer is open.
    if (m_guestToolsInfoVC) {
        dismissContent(m_guestToolsInfoVC.get());
        // Emptied here too, so the next click opens an explainer even if no close callback has
        // run.
        m_guestToolsInfoVC.reset();
        return;
    }
    auto content = std::make_shared<GuestToolsInfoContentViewController>(explainer);
    m_guestToolsInfoVC = content;
    // The callback captures a plain pointer and uses it just to compare addresses. It does not
    // dereference it, and capturing it does not prolong the content's life as a shared_ptr would.
    const PopoverContent* shown = content.get();
    present(content, [shown](HelperToolbar& toolbar) {
        if (toolbar.m_guestToolsInfoVC.get() == shown)
            toolbar.m_guestToolsInfoVC.reset();
    });
}

// Closes without the toggle: when no explainer is referenced, nothing opens.
void HelperToolbar::dismissGuestToolsInfo() {
    if (!m_guestToolsInfoVC)
        return;
    dismissContent(m_guestToolsInfoVC.get());
    m_guestToolsInfoVC.reset();
}

// ---- Popovers the controller opens

void HelperToolbar::showClipboardPermissionPopover() {
    // A question already shown or waiting its turn is left as it is, so repeated requests do not
    // stack up.
    if (holds(m_clipboardPermissionVC.get()))
        return;
    auto content = std::make_shared<ClipboardPermissionContentViewController>();
    content->setDelegate(this);
    m_clipboardPermissionVC = content;
    const PopoverContent* shown = content.get();
    present(content, [shown](HelperToolbar& toolbar) {
        if (toolbar.m_clipboardPermissionVC.get() == shown)
            toolbar.m_clipboardPermissionVC.reset();
        // Not tied to the slot check above: the delegate hears of this close even when the slot is
        // already empty or holds a newer question.
        if (toolbar.m_delegate)
            toolbar.m_delegate->toolbarDidCloseClipboardPermissionPopover(toolbar);
    });
}

void HelperToolbar::showQueuedFilesPopover() {
    if (holds(m_queuedFilesVC.get()))
        return;
    auto content = std::make_shared<QueuedFilesContentViewController>();
    content->setDelegate(this);
    // Starts from the names known now; later changes arrive through pushQueuedFileNames() while
    // the slot is filled.
    content->setFileNames(m_queuedFileNames);
    m_queuedFilesVC = content;
    const PopoverContent* shown = content.get();
    present(content, [shown](HelperToolbar& toolbar) {
        if (toolbar.m_queuedFilesVC.get() == shown)
            toolbar.m_queuedFilesVC.reset();
        if (toolbar.m_delegate)
            toolbar.m_delegate->toolbarDidCloseQueuedFilesPopover(toolbar);
    });
}

void HelperToolbar::showPortForwardNotificationPopover() {
    // There is no holds() check here: each call makes a new notice and takes over the slot. If
    // notice A is still open when B is shown, A's later close finds B in the slot and leaves it
    // there.
    auto content = std::make_shared<PortForwardNotificationContentViewController>();
    content->setDelegate(this);
    m_portForwardNotificationVC = content;
    // A new notice starts with no rows, so mappings set before this call are lost. Show first,
    // then set or add them.
    m_notificationMappings.clear();
    const PopoverContent* shown = content.get();
    present(content, [shown](HelperToolbar& toolbar) {
        if (toolbar.m_portForwardNotificationVC.get() == shown)
            toolbar.m_portForwardNotificationVC.reset();
        // The Ports popover reports its close through this same delegate method, so the delegate
        // cannot tell the two apart by the call alone.
        if (toolbar.m_delegate)
            toolbar.m_delegate->toolbarDidClosePortForwardPopover(toolbar);
    });
}

bool HelperToolbar::isPortForwardPermissionPopoverShown() const {
    return holds(m_portForwardPermissionVC.get());
}

void HelperToolbar::closePortForwardPermissionPopover() {
    if (!m_portForwardPermissionVC)
        return;
    // This second reference keeps the content alive through the dismissal, since its close
    // callback may empty the slot.
    const auto content = m_portForwardPermissionVC;
    dismissContent(content.get());
    m_portForwardPermissionVC.reset();
}

std::weak_ptr<const PopoverContent> HelperToolbar::openPortsPopover() const {
    if (!isPortForwardPermissionPopoverShown())
        return {};
    // The cast shares ownership with the slot's pointer, so the handle can be locked later for as
    // long as the content lives, without keeping it alive itself.
    return std::static_pointer_cast<const PopoverContent>(m_portForwardPermissionVC);
}

void HelperToolbar::closePortForwardPermissionPopover(const std::weak_ptr<const PopoverContent>& onlyThis) {
    // An empty or expired handle locks to null and closes nothing. If the handle names popover A
    // and the user has since replaced it with B, the addresses differ and B stays open. Holding
    // the lock keeps A's address from being reused during the comparison.
    const auto named = onlyThis.lock();
    if (named && named.get() == static_cast<const PopoverContent*>(m_portForwardPermissionVC.get()))
        closePortForwardPermissionPopover();
}

// Oldest question first, since new ones are appended.
QStringList HelperToolbar::pendingURLs() const {
    QStringList urls;
    for (const auto& content : m_urlPermissionVCs)
        urls << content->urlString();
    return urls;
}

// Addresses are compared as exact strings, so two spellings of one address count as two questions.
// With ten waiting, an eleventh returns false and leaves the list unchanged.
bool HelperToolbar::showURLPermissionPopover(const QString& url) {
    // A guest cannot pile up questions: an address already asked about, or one beyond the cap,
    // is dropped.
    if (pendingURLs().contains(url) || int(m_urlPermissionVCs.size()) >= maxPendingURLs)
        return false;
    auto content = std::make_shared<URLPermissionContentViewController>();
    content->setDelegate(this);
    content->setURL(url);
    // Listed before it is presented, because the close callback looks for it in this list to
    // decide whether it was still pending.
    m_urlPermissionVCs.push_back(content);
    const URLPermissionContentViewController* shown = content.get();
    present(content, [shown](HelperToolbar& toolbar) {
        // erase_if returns the number removed, so this is false when an answer has already taken
        // the question off the list. The delegate is told when a still pending question closes and
        // leaves none: of two closed in turn, the second reports.
        const bool wasPending = std::erase_if(toolbar.m_urlPermissionVCs, [shown](const auto& pending) {
                                    return pending.get() == shown;
                                }) > 0;
        if (wasPending && toolbar.m_urlPermissionVCs.empty() && toolbar.m_delegate)
            toolbar.m_delegate->toolbarDidCloseURLPermissionPopovers(toolbar);
    });
    return true;
}

void HelperToolbar::removeURLContent(const URLPermissionContentViewController* content) {
    // Matches by address without dereferencing the argument; a content no longer listed changes
    // nothing.
    std::erase_if(m_urlPermissionVCs, [content](const auto& pending) { return pending.get() == content; });
}

// ---- Popovers the toolbar opens itself

void HelperToolbar::showPortForwardPermissionPopover() {
    if (holds(m_portForwardPermissionVC.get()))
        return;
    auto content = std::make_shared<PortForwardPermissionContentViewController>();
    content->setDelegate(this);
    m_portForwardPermissionVC = content;
    // Filled before it is presented, so the popover opens with the current rows, switch and
    // blocked ports.
    content->updateEntries(m_portForwardEntries);
    content->updateAutoPortMapEnabled(m_autoPortMapEnabled);
    content->updateBlockedDescriptions(m_blockedPortDescriptions);
    const PopoverContent* shown = content.get();
    present(content, [shown](HelperToolbar& toolbar) {
        if (toolbar.m_portForwardPermissionVC.get() == shown)
            toolbar.m_portForwardPermissionVC.reset();
        if (toolbar.m_delegate)
            toolbar.m_delegate->toolbarDidClosePortForwardPopover(toolbar);
    });
}

// ---- Answers

void HelperToolbar::contentViewControllerDidAllowOnce(ClipboardPermissionContentViewController* content) {
    // All three clipboard answers keep this order: dismiss, empty the slot, then tell the
    // delegate. By then holds() is false for the slot, so the delegate may show a new question
    // from inside its call.
    dismissContent(content);
    m_clipboardPermissionVC.reset();
    if (m_delegate)
        m_delegate->toolbarClipboardPermissionDidAllowOnce(*this);
}

void HelperToolbar::contentViewControllerDidDeny(ClipboardPermissionContentViewController* content) {
    dismissContent(content);
    m_clipboardPermissionVC.reset();
    if (m_delegate)
        m_delegate->toolbarClipboardPermissionDidDeny(*this);
}

void HelperToolbar::contentViewControllerDidAlwaysAllow(ClipboardPermissionContentViewController* content) {
    dismissContent(content);
    m_clipboardPermissionVC.reset();
    if (m_delegate)
        m_delegate->toolbarClipboardPermissionDidAlwaysAllow(*this);
}

void HelperToolbar::contentViewControllerDidAllow(QueuedFilesContentViewController* content) {
    helperLog(QStringLiteral("HelperToolbar: Save clicked, delegate=%1").arg(m_delegate ? "present" : "NIL"));
    dismissContent(content);
    m_queuedFilesVC.reset();
    // The names go before the delegate is called, so queuedFileNames() is already empty there. The
    // queued count is not changed here.
    m_queuedFileNames.clear();
    if (m_delegate)
        m_delegate->toolbarDidRequestReceiveFiles(*this);
}

void HelperToolbar::contentViewControllerDidDeny(QueuedFilesContentViewController* content) {
    dismissContent(content);
    m_queuedFilesVC.reset();
    // Refusing drops the names just as saving does; the two answers differ in the delegate call.
    m_queuedFileNames.clear();
    if (m_delegate)
        m_delegate->toolbarDidRequestDenyFiles(*this);
}

void HelperToolbar::contentViewControllerDidDeny(URLPermissionContentViewController* content) {
    // Copied first, because dismissing and unlisting the content may release the last references
    // to it.
    const QString url = content->urlString();
    dismissContent(content);
    removeURLContent(content);
    if (m_delegate)
        m_delegate->toolbarURLPermissionDidDeny(*this, url);
}

void HelperToolbar::contentViewControllerDidAllowOnce(URLPermissionContentViewController* content) {
    const QString url = content->urlString();
    dismissContent(content);
    removeURLContent(content);
    if (m_delegate)
        m_delegate->toolbarURLPermissionDidAllowOnce(*this, url);
}

void HelperToolbar::contentViewControllerDidAlwaysAllow(URLPermissionContentViewController* content) {
    // The answered address first, then every other one still waiting, oldest first.
    QStringList urls{content->urlString()};
    dismissContent(content);
    removeURLContent(content);
    // Iterates over a copy: a dismissal can run a close callback that erases from the member list,
    // which would invalidate the loop's iterators. The copy also keeps each content alive until
    // its address has been read.
    const auto others = m_urlPermissionVCs;
    for (const auto& other : others) {
        // With A, B and C waiting and B answered, the list becomes B, A, C, and the delegate gets
        // it in a single call.
        urls << other->urlString();
        dismissContent(other.get());
    }
    m_urlPermissionVCs.clear();
    if (m_delegate)
        m_delegate->toolbarURLPermissionDidAlwaysAllow(*this, urls);
}

void HelperToolbar::notificationContentViewController(PortForwardNotificationContentViewController*,
                                                      std::uint16_t guestPort) {
    // The notice stays open and its mappings stay as they are here; the block itself is left to
    // the delegate.
    if (m_delegate)
        m_delegate->toolbarDidBlockPort(*this, guestPort);
}

void HelperToolbar::notificationContentViewControllerDidRequestClose(
    PortForwardNotificationContentViewController* content) {
    // Its close callback forgets it and tells the delegate, as a click outside it does.
    dismissContent(content);
}

void HelperToolbar::contentViewControllerDidToggleAutoPortMap(PortForwardPermissionContentViewController*,
                                                              bool enabled) {
    // Stored before the button refresh and the delegate call, so anything reading
    // autoPortMapEnabled() from either sees the new value.
    m_autoPortMapEnabled = enabled;
    updatePortForwardsButton();
    if (m_delegate)
        m_delegate->toolbarDidToggleAutoPortMap(*this, enabled);
}

void HelperToolbar::contentViewControllerDidRemovePortForward(PortForwardPermissionContentViewController*,
                                                              std::uint16_t hostPort) {
    // A forward is named by its host port, whereas blocking and unblocking use the guest port. The
    // row is not removed here: the list follows m_portForwardEntries.
    if (m_delegate)
        m_delegate->toolbarDidRemovePortForward(*this, hostPort);
}

void HelperToolbar::contentViewControllerDidBlockPort(PortForwardPermissionContentViewController*,
                                                      std::uint16_t guestPort) {
    if (m_delegate)
        m_delegate->toolbarDidBlockPort(*this, guestPort);
}

void HelperToolbar::contentViewControllerDidUnblockPort(PortForwardPermissionContentViewController*,
                                                        std::uint16_t guestPort) {
    // The blocked list is not edited here; the popover shows a change once new descriptions are
    // pushed into it.
    if (m_delegate)
        m_delegate->toolbarDidUnblockPort(*this, guestPort);
}

void HelperToolbar::contentViewControllerDidUnblockAll(PortForwardPermissionContentViewController*) {
    if (m_delegate)
        m_delegate->toolbarDidUnblockAllPorts(*this);
}

void HelperToolbar::contentViewControllerDidRequestEdit(PortForwardPermissionContentViewController* content) {
    // The popover is dismissed and its slot emptied before the editor is requested, so
    // isPortForwardPermissionPopoverShown() is already false when editPortForwards() runs.
    dismissContent(content);
    m_portForwardPermissionVC.reset();
    editPortForwards();
}

}  // namespace pelko::helper
