// The table is shared by the tests of the guest program itself and of the machine that runs it, so
// both cover the same ways out.
#include "platform/virt/LeavingProgramTestSupport.h"

#include <algorithm>
#include <cctype>

namespace pelko::platform::testing {

const std::array<LeavingRow, 3> leavingRows = {{
    {"a session of its own", "setsid sh -c '%s' >/dev/null 2>&1 &"},
    {"a session of its own after a double fork", "(setsid sh -c '%s' >/dev/null 2>&1 &)"},
    {"a double fork in its group", "(sh -c '%s' >/dev/null 2>&1 &)"},
}};

std::string LeavingRow::command(const std::string& program) const {
    std::string command = wrapper;
    command.replace(command.find("%s"), 2, program);
    return command;
}

void PrintTo(const LeavingRow& row, std::ostream* out) {
    *out << row.name;
}

std::string leavingRowName(const ::testing::TestParamInfo<LeavingRow>& info) {
    std::string name = info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

}  // namespace pelko::platform::testing
