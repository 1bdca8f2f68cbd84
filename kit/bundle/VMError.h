#pragma once
// The framework's own failure: one complete English sentence and nothing else, shown to
// the user as it is.

#include <stdexcept>
#include <string>

namespace pelko::kit {

class VMError : public std::runtime_error {
public:
    explicit VMError(const std::string& message) : std::runtime_error(message) {}

    std::string message() const { return what(); }
    // The description is the message itself: no code, no separate localized text.
    std::string description() const { return what(); }

    bool operator==(const VMError& other) const { return message() == other.message(); }
};

}  // namespace pelko::kit
