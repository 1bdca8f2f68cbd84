#pragma once
// Whether the guest agent answers, as the presence monitor last saw it.

namespace pelko::kit {

enum class GuestToolsStatus { connecting, connected, notFound };

}  // namespace pelko::kit
