// Names and payloads only; posting and observing belong to the helper's controller.
#include "helper/common/HelperNotifications.h"

#include "kit/bundle/StableHash.h"

namespace pelko::helper {

namespace {
// Hashes the path exactly as given, so the caller must standardize it first: a trailing slash
// already yields another name. With the prefix for stop, "abc" becomes
// "com.pelkovm.helper.stop.193485963".
QString named(const char* prefix, std::string_view bundlePath) {
    return QString::fromLatin1(prefix) + QString::fromStdString(kit::stableHash(bundlePath));
}
}  // namespace

QString HelperNotifications::stateName(std::string_view bundlePath) {
    return named("com.pelkovm.helper.state.", bundlePath);
}
QString HelperNotifications::stopName(std::string_view bundlePath) {
    return named("com.pelkovm.helper.stop.", bundlePath);
}
QString HelperNotifications::suspendName(std::string_view bundlePath) {
    return named("com.pelkovm.helper.suspend.", bundlePath);
}
// The two sides meet only if they build the same string, so a changed prefix has to reach the
// helper and the main application together.
QString HelperNotifications::terminateName(std::string_view bundlePath) {
    return named("com.pelkovm.helper.terminate.", bundlePath);
}

QString HelperNotifications::activateName(std::string_view bundlePath) {
    return named("com.pelkovm.helper.activate.", bundlePath);
}

QVariantMap HelperNotifications::stateUserInfo(const QString& state, std::string_view bundlePath,
                                               std::int32_t pid, const std::optional<QString>& error) {
    // The explicit qint32 fixes the type stored in the variant, which a receiver can check as
    // QMetaType::Int.
    QVariantMap userInfo{
        {QStringLiteral("state"), state},
        {QStringLiteral("bundlePath"), QString::fromStdString(std::string(bundlePath))},
        {QStringLiteral("pid"), QVariant::fromValue<qint32>(pid)},
    };
    // Presence of the optional decides, not its text: an error that is given but empty still adds
    // the key.
    if (error)
        userInfo.insert(QStringLiteral("error"), *error);
    return userInfo;
}

}  // namespace pelko::helper
