#pragma once
// A copy of a VM (a snapshot, a clone) that was made, but without what the VM's disk could not
// take of the guest's working copy: the message is the sentence a stop gives for it, and the copy
// stands where copyURL() says.

#include "kit/bundle/VMError.h"

#include <filesystem>

namespace pelko::kit {

class LeftOutOfCopyError : public VMError {
public:
    LeftOutOfCopyError(const std::string& sentence, std::filesystem::path copyURL)
        : VMError(sentence), m_copyURL(std::move(copyURL)) {}

    const std::filesystem::path& copyURL() const { return m_copyURL; }

private:
    std::filesystem::path m_copyURL;
};

}  // namespace pelko::kit
