#pragma once
// The start's look at each of the guest's files: a start that keeps the guest's working copy makes
// it in the background once the guest is ready, and a stop or suspend before it is done waits for
// it. While it is to come or under way the guest keeps the mark "look" in its runtime folder, so
// that whoever stops the machine, in the machine's own process or in another, can say why the stop
// takes a while.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::platform {

class GuestStartLook {
public:
    static std::filesystem::path path(const std::filesystem::path& runtimeFolder);

    // Why `road` ("stop", "suspend") waits.
    static std::string waitSentence(std::string_view road);

    // Whether the guest of that runtime folder has its start's look to come or under way.
    static bool pending(const std::filesystem::path& runtimeFolder);

    // Makes the mark in the guest's runtime folder. A mark that cannot be made costs only the
    // sentence of a stop in another process.
    explicit GuestStartLook(const std::filesystem::path& runtimeFolder);
    ~GuestStartLook();
    GuestStartLook(const GuestStartLook&) = delete;
    GuestStartLook& operator=(const GuestStartLook&) = delete;

    // The look is done: the mark goes. From any thread, any number of times.
    void done();

private:
    std::filesystem::path m_path;
};

}  // namespace pelko::platform
