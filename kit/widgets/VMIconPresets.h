#pragma once
// The ten preset pictures a VM's icon can be, shared by the library's edit sheet and the
// helper's icon chooser. `resource` names the picture among the application's resources;
// `name` is never shown.

#include <QImage>
#include <QString>

#include <array>
#include <optional>

namespace pelko::kit {

struct VMIconPreset {
    const char* name;
    const char* resource;
};

inline constexpr std::array<VMIconPreset, 10> allPresetIcons{{{"Hipster", "icon-hipster"},
                                                              {"Nerd", "icon-nerd"},
                                                              {"80s Bro", "icon-80s-bro"},
                                                              {"Terminal", "icon-terminal"},
                                                              {"Quill", "icon-quill"},
                                                              {"Typewriter", "icon-typewriter"},
                                                              {"Kernel", "icon-kernel"},
                                                              {"Banana", "icon-banana"},
                                                              {"Papaya", "icon-papaya"},
                                                              {"Daemon", "icon-daemon"}}};

// The picture of that resource name, or nothing when there is none.
std::optional<QImage> presetIconImage(const QString& resource);

}  // namespace pelko::kit
