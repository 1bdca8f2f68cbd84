#pragma once
// The operations of the guest agent client, as the host's services hold it. Every operation
// completes exactly once, with its value or the error it failed with (usually PelkoClientError).
// Bytes travel in std::string, as in the HTTP framing.

#include "kit/protocol/AXTarget.h"
#include "kit/protocol/AXTreeResponse.h"
#include "kit/protocol/AppListResponse.h"
#include "kit/protocol/ClipboardGetResponse.h"
#include "kit/protocol/ExecResponse.h"
#include "kit/protocol/FSListResponse.h"
#include "platform/dispatch/Result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelko::kit {

// A file fetched from the guest's queue.
struct FetchedFile {
    std::string data;
    std::string filename;
    // Permission bits as the guest reported them.
    std::optional<std::int64_t> permissions;

    bool operator==(const FetchedFile&) const = default;
};

class PelkoClientProtocol {
public:
    template <typename T>
    using Completion = platform::Completion<T>;
    // Called with the fraction done, 0 to 1.
    using ProgressHandler = std::function<void(double)>;
    using JSONObject = nlohmann::json::object_t;
    using Texts = std::vector<std::string>;

    virtual ~PelkoClientProtocol();

    virtual void getClipboard(Completion<ClipboardGetResponse> completion) = 0;
    virtual void setClipboard(std::string data, std::string type, Completion<void> completion) = 0;
    // Completes with the path under which the guest stored the file. An empty progressHandler
    // is no handler.
    virtual void sendFile(std::filesystem::path fileURL, std::optional<std::string> relativePath,
                          std::optional<std::string> batchID, bool isLastInBatch,
                          std::optional<std::int64_t> permissions, ProgressHandler progressHandler,
                          Completion<std::string> completion) = 0;
    virtual void fetchFile(std::string path, Completion<FetchedFile> completion) = 0;
    // Guest file paths waiting for the host.
    virtual void listFiles(Completion<Texts> completion) = 0;
    virtual void clearFileQueue(Completion<void> completion) = 0;
    // Never fails: an unreachable guest answers false.
    virtual void checkHealth(std::function<void(bool)> completion) = 0;
    virtual void listApps(Completion<AppListResponse> completion) = 0;
    virtual void launchApp(std::string bundleId, Completion<void> completion) = 0;
    virtual void activateApp(std::string bundleId, Completion<void> completion) = 0;
    virtual void quitApp(std::string bundleId, Completion<void> completion) = 0;
    virtual void listDirectory(std::string path, Completion<FSListResponse> completion) = 0;
    virtual void mkdir(std::string path, Completion<void> completion) = 0;
    virtual void deleteFile(std::string path, Completion<void> completion) = 0;
    virtual void moveFile(std::string from, std::string to, Completion<void> completion) = 0;
    virtual void getAccessibilityTree(std::int64_t depth, AXTarget target,
                                      Completion<AXTreeResponse> completion) = 0;
    virtual void getAccessibilityTrees(std::int64_t depth, AXTarget target,
                                       Completion<std::vector<AXTreeResponse>> completion) = 0;
    virtual void performAccessibilityAction(std::optional<std::string> label, std::optional<std::string> role,
                                            std::string action, AXTarget target, bool wait,
                                            Completion<void> completion) = 0;
    // `path` holds the menu titles from the menu bar down.
    virtual void triggerMenuItem(Texts path, AXTarget target, bool wait, Completion<void> completion) = 0;
    virtual void setAccessibilityValue(std::string value, std::optional<std::string> label,
                                       std::optional<std::string> role, AXTarget target,
                                       Completion<void> completion) = 0;
    virtual void getFocusedElement(AXTarget target, Completion<JSONObject> completion) = 0;
    virtual void sendPointerEvent(std::string action, std::optional<double> x, std::optional<double> y,
                                  std::optional<std::string> button, std::optional<std::string> label,
                                  std::optional<double> endX, std::optional<double> endY,
                                  std::optional<double> deltaX, std::optional<double> deltaY, bool wait,
                                  Completion<std::optional<std::string>> completion) = 0;
    virtual void sendKeyboardInput(std::optional<std::string> text, std::optional<Texts> keys,
                                   std::optional<Texts> modifiers, std::optional<std::int64_t> rate,
                                   bool wait, Completion<void> completion) = 0;
    virtual void exec(std::string command, std::optional<Texts> args, std::optional<std::int64_t> timeout,
                      Completion<ExecResponse> completion) = 0;
    // The guest's JSON, passed on unparsed.
    virtual void getElements(Completion<std::string> completion) = 0;
    virtual void showWaitIndicator(Completion<void> completion) = 0;
    virtual void hideWaitIndicator(Completion<void> completion) = 0;
    virtual void getFrontmostApp(Completion<std::optional<std::string>> completion) = 0;
};

}  // namespace pelko::kit
