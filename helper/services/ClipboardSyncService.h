#pragma once
// Moves clipboard contents between the host clipboard and the guest's, following the focus of the
// VM window rather than watching either clipboard: on focus the host content may go to the guest
// and the guest content comes to the host; on losing focus the guest content comes to the host.
// The mode says which directions are allowed. A content that came from the guest is never sent
// back (change count and SHA-256 digest), and guest content reaches the host only as PNG, TIFF or
// plain text. Failures are published as lastError, never thrown. Main thread only.

#include "helper/services/ClipboardResumeRecord.h"
#include "kit/protocol/ClipboardGetResponse.h"
#include "kit/protocol/ClipboardSyncMode.h"
#include "kit/protocol/PelkoClientProtocol.h"
#include "platform/clipboard/Pasteboard.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pelko::helper {

class ClipboardSyncService : public QObject {
    Q_OBJECT

public:
    // The type identifiers the guest speaks, by host clipboard type.
    static constexpr std::string_view pngType = "public.png";
    static constexpr std::string_view tiffType = "public.tiff";
    static constexpr std::string_view plainTextType = "public.utf8-plain-text";

    // Whatever the host clipboard holds now counts as dealt with. Needs a QGuiApplication.
    explicit ClipboardSyncService(std::string bundlePath, QObject* parent = nullptr);

    kit::ClipboardSyncMode syncMode() const { return m_syncMode; }
    // Takes effect at the next focus change; does nothing by itself.
    void setSyncMode(kit::ClipboardSyncMode mode);
    // The last failure in words; none after any success.
    const std::optional<std::string>& lastError() const { return m_lastError; }
    // Whether the last exchange with the guest agent worked.
    bool isConnected() const { return m_isConnected; }
    // The host clipboard's change count this service has dealt with (sent, or written from the guest).
    std::int64_t lastHostChangeCount() const { return m_lastHostChangeCount; }
    const platform::Pasteboard& hostPasteboard() const { return m_hostPasteboard; }
    const std::string& bundlePath() const { return m_bundlePath; }

    void configure(std::shared_ptr<kit::PelkoClientProtocol> client);

    // The VM window became key: sends the host clipboard if it changed (modes bidirectional and
    // hostToGuest), then pulls from the guest (bidirectional and guestToHost).
    void windowDidBecomeKey();
    // The VM window stopped being key: pulls from the guest (bidirectional and guestToHost).
    void windowDidResignKey();
    // Sends the best host item now, whatever the mode, the change count or the echo check.
    void copyToGuest();
    // Pulls from the guest now, whatever the mode.
    void copyToHost();
    // Marks the service disconnected and drops the client; a send or pull under way still ends
    // and publishes its outcome.
    void stop();

    // What this service has dealt with, for the helper that resumes the VM after a suspend.
    ClipboardResumeRecord resumeRecord() const;
    // Takes up where the service of the suspended VM left off, so that a resume changes nothing
    // the same focus changes would not have changed without it: what the guest wrote to the host
    // stays dealt with, and host content that was not dealt with, or that the user copied while
    // the VM was suspended, is new (asked about, then sent). The guest's content from before the
    // resume is older than such a copy: it becomes the guest's known content without replacing it
    // on the host (at once, else at the first pull). Call after configure().
    void resumeFrom(const ClipboardResumeRecord& record);

    // The identifier of a host clipboard type, as sent to the guest.
    static std::string_view utiString(platform::Pasteboard::Type type);
    // The host clipboard type of a guest identifier; none for the types the host does not take.
    static std::optional<platform::Pasteboard::Type> pasteboardType(std::string_view identifier);

signals:
    void syncModeChanged(kit::ClipboardSyncMode mode);
    void lastErrorChanged(const std::optional<std::string>& lastError);
    void isConnectedChanged(bool isConnected);

private:
    struct Item {
        std::string bytes;
        platform::Pasteboard::Type type;
    };

    // The first of PNG, TIFF and plain text that the host clipboard holds.
    std::optional<Item> bestPasteboardItem() const;
    void copyToGuestIfChanged();
    void pullGuestToHost(std::shared_ptr<kit::PelkoClientProtocol> client);
    // The digest of the best host item; none when there is none.
    std::optional<std::string> hostDigest() const;
    void writeFromGuest(const kit::ClipboardGetResponse& response);
    void setLastError(std::optional<std::string> error);
    void setIsConnected(bool isConnected);

    kit::ClipboardSyncMode m_syncMode = kit::ClipboardSyncMode::disabled;
    std::optional<std::string> m_lastError;
    bool m_isConnected = false;
    platform::Pasteboard& m_hostPasteboard;
    std::int64_t m_lastHostChangeCount;
    // SHA-256 of the content last written to the host from the guest.
    std::optional<std::string> m_lastGuestDataHash;
    // After a resume whose host clipboard is newer than the guest's: the next pull only learns
    // what the guest holds.
    bool m_guestContentPredatesHost = false;
    std::shared_ptr<kit::PelkoClientProtocol> m_guestClient;
    std::string m_bundlePath;
};

}  // namespace pelko::helper
