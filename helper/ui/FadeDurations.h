#pragma once
// How long the helper window's fades take: its overlays (drop zone, status) and a row that leaves
// a popover's list.

#include <chrono>

namespace pelko::helper {

inline constexpr std::chrono::milliseconds overlayFadeDuration{200};
inline constexpr std::chrono::milliseconds rowRemovalFadeDuration{250};

}  // namespace pelko::helper
