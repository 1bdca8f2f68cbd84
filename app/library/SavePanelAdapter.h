#pragma once
// The chooser of a new VM bundle's name and place. Held as a value so tests answer it themselves.

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

namespace pelko::app {

using SavePanelCompletion = std::function<void(std::optional<std::filesystem::path>)>;
// Shows the chooser and returns at once; the completion runs later on the main thread, once.
using SavePanelAdapter = std::function<void(const QString& suggestedName,
                                            const std::optional<std::filesystem::path>& initialDirectory,
                                            SavePanelCompletion completion)>;

// "Create Virtual Machine" with the prompt "Create", named "<suggested name>.PelkoVM".
SavePanelAdapter systemBundleSavePanel();

}  // namespace pelko::app
