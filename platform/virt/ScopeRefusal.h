#pragma once
// Why the user's service manager made no scope, told from the error its request for one came
// back with: a manager that is not there (none on the bus, and none the bus could start) is told
// apart from one that refused, so that a person is not sent looking for a refusal nobody made.

#include <string>
#include <string_view>

namespace pelko::platform {

// The reason as the end of a sentence, naming the error (`name`: `message`). `connectionOpen`:
// whether the bus connection was still open when the error came.
std::string scopeRefusal(std::string_view name, std::string_view message, bool connectionOpen);

}  // namespace pelko::platform
