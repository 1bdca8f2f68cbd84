// Echo suppression: a send records the host change count before it goes out, a write from the
// guest records the count after it, and the digest of what came from the guest keeps the same
// bytes from going back when the user copies them again on the host.
#include "helper/services/ClipboardSyncService.h"

#include "kit/protocol/PelkoClientError.h"
#include "platform/text/WellFormedUTF8.h"

#include <QPointer>

#include <openssl/evp.h>

#include <array>
#include <utility>

namespace pelko::helper {

using kit::ClipboardSyncMode;
using platform::Pasteboard;

namespace {

// The 32-byte SHA-256 digest of the bytes; none when OpenSSL cannot make one (out of memory),
// which matches no digest, so nothing is held back on a guess.
std::optional<std::string> sha256(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

bool sameDigest(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a == *b;
}

bool isNoContent(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const kit::PelkoClientError& clientError) {
        return clientError.kind() == kit::PelkoClientError::Kind::noContent;
    } catch (...) {
        return false;
    }
}

// No change count of the host clipboard: its content has not been dealt with.
constexpr std::int64_t noChangeCount = -1;

}  // namespace

ClipboardSyncService::ClipboardSyncService(std::string bundlePath, QObject* parent)
    : QObject(parent),
      m_hostPasteboard(Pasteboard::general()),
      m_lastHostChangeCount(m_hostPasteboard.changeCount()),
      m_bundlePath(std::move(bundlePath)) {}

void ClipboardSyncService::setSyncMode(ClipboardSyncMode mode) {
    m_syncMode = mode;
    emit syncModeChanged(m_syncMode);
}

void ClipboardSyncService::setLastError(std::optional<std::string> error) {
    m_lastError = std::move(error);
    emit lastErrorChanged(m_lastError);
}

void ClipboardSyncService::setIsConnected(bool isConnected) {
    m_isConnected = isConnected;
    emit isConnectedChanged(m_isConnected);
}

void ClipboardSyncService::configure(std::shared_ptr<kit::PelkoClientProtocol> client) {
    m_guestClient = std::move(client);
}

void ClipboardSyncService::windowDidBecomeKey() {
    if (m_syncMode == ClipboardSyncMode::disabled)
        return;
    if (m_syncMode.allowsHostToGuest())
        copyToGuestIfChanged();
    if (m_syncMode.allowsGuestToHost() && m_guestClient)
        pullGuestToHost(m_guestClient);
}

void ClipboardSyncService::windowDidResignKey() {
    if (m_syncMode.allowsGuestToHost() && m_guestClient)
        pullGuestToHost(m_guestClient);
}

void ClipboardSyncService::stop() {
    setIsConnected(false);
    m_guestClient.reset();
}

std::string_view ClipboardSyncService::utiString(Pasteboard::Type type) {
    switch (type) {
        case Pasteboard::Type::png:
            return pngType;
        case Pasteboard::Type::tiff:
            return tiffType;
        case Pasteboard::Type::plainText:
            break;
    }
    return plainTextType;
}

std::optional<Pasteboard::Type> ClipboardSyncService::pasteboardType(std::string_view identifier) {
    for (const auto type : {Pasteboard::Type::png, Pasteboard::Type::tiff, Pasteboard::Type::plainText})
        if (utiString(type) == identifier)
            return type;
    return std::nullopt;
}

std::optional<ClipboardSyncService::Item> ClipboardSyncService::bestPasteboardItem() const {
    for (const auto type : {Pasteboard::Type::png, Pasteboard::Type::tiff}) {
        if (auto bytes = m_hostPasteboard.data(type))
            return Item{std::move(*bytes), type};
    }
    if (auto text = m_hostPasteboard.string())
        return Item{std::move(*text), Pasteboard::Type::plainText};
    return std::nullopt;
}

void ClipboardSyncService::copyToGuestIfChanged() {
    if (m_hostPasteboard.changeCount() == m_lastHostChangeCount)
        return;
    const auto item = bestPasteboardItem();
    if (!item)
        return;
    // The host holds exactly what last came from the guest.
    if (sameDigest(sha256(item->bytes), m_lastGuestDataHash))
        return;
    copyToGuest();
}

void ClipboardSyncService::copyToGuest() {
    const auto client = m_guestClient;
    if (!client)
        return;
    auto item = bestPasteboardItem();
    if (!item)
        return;
    // Recorded before the send, so a failed send is not retried until the host clipboard changes.
    m_lastHostChangeCount = m_hostPasteboard.changeCount();
    client->setClipboard(std::move(item->bytes), std::string(utiString(item->type)),
                         [self = QPointer(this)](platform::Result<void> result) {
                             if (!self)
                                 return;
                             if (result.ok()) {
                                 self->setIsConnected(true);
                                 self->setLastError(std::nullopt);
                                 return;
                             }
                             self->setLastError("Failed to send to guest: " + result.errorMessage());
                             self->setIsConnected(false);
                         });
}

void ClipboardSyncService::copyToHost() {
    if (!m_guestClient)
        return;
    // Asked for: the guest's content goes to the host whatever its age.
    m_guestContentPredatesHost = false;
    pullGuestToHost(m_guestClient);
}

std::optional<std::string> ClipboardSyncService::hostDigest() const {
    const auto item = bestPasteboardItem();
    return item ? sha256(item->bytes) : std::nullopt;
}

ClipboardResumeRecord ClipboardSyncService::resumeRecord() const {
    return {.guestDigest = m_lastGuestDataHash,
            .hostDigest = hostDigest(),
            .hostDealtWith = m_hostPasteboard.changeCount() == m_lastHostChangeCount};
}

void ClipboardSyncService::resumeFrom(const ClipboardResumeRecord& record) {
    m_lastGuestDataHash = record.guestDigest;
    const bool hostChanged = hostDigest() != record.hostDigest;
    if (hostChanged || !record.hostDealtWith)
        m_lastHostChangeCount = noChangeCount;
    if (!hostChanged)
        return;
    m_guestContentPredatesHost = true;
    if (m_guestClient)
        pullGuestToHost(m_guestClient);
}

void ClipboardSyncService::pullGuestToHost(std::shared_ptr<kit::PelkoClientProtocol> client) {
    client->getClipboard([self = QPointer(this)](platform::Result<kit::ClipboardGetResponse> result) {
        if (!self)
            return;
        if (!result.ok()) {
            // An empty guest clipboard is no failure and leaves the host clipboard alone.
            if (isNoContent(result.error())) {
                self->m_guestContentPredatesHost = false;
                self->setIsConnected(true);
                self->setLastError(std::nullopt);
                return;
            }
            self->setLastError("Failed to get from guest: " + result.errorMessage());
            self->setIsConnected(false);
            return;
        }
        self->setIsConnected(true);
        self->setLastError(std::nullopt);
        self->writeFromGuest(result.value());
    });
}

void ClipboardSyncService::writeFromGuest(const kit::ClipboardGetResponse& response) {
    // The guest held this before the host clipboard's newer content: it becomes known, not written.
    const bool predatesHost = std::exchange(m_guestContentPredatesHost, false);
    if (!response.data)
        return;
    const std::string& data = *response.data;
    const auto type = pasteboardType(response.type.value_or(std::string(plainTextType)));
    // Only images and text reach the host clipboard; whatever else the guest names is dropped.
    if (!type)
        return;
    auto digest = sha256(data);
    // Unchanged since the last pull: the user may have copied something else on the host since.
    if (sameDigest(digest, m_lastGuestDataHash))
        return;
    m_lastGuestDataHash = std::move(digest);
    if (predatesHost)
        return;

    m_hostPasteboard.clearContents();
    // Text that is not UTF-8 goes over as raw bytes of the text type rather than being repaired.
    if (*type == Pasteboard::Type::plainText && platform::isWellFormedUTF8(data))
        m_hostPasteboard.setString(data);
    else
        m_hostPasteboard.setData(data, *type);
    m_lastHostChangeCount = m_hostPasteboard.changeCount();
}

}  // namespace pelko::helper
