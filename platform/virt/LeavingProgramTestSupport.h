#pragma once
// The ways a program started through the guest leaves what the command started, for the tests
// that show such a program lives no longer than its guest, whichever side ends the guest.

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

namespace pelko::platform::testing {

struct LeavingRow {
    const char* name;
    // Runs the program `%s` in the background the way this row names.
    const char* wrapper;

    // The shell command that runs `program` this way.
    std::string command(const std::string& program) const;
};

extern const std::array<LeavingRow, 3> leavingRows;

void PrintTo(const LeavingRow& row, std::ostream* out);

// The row's name with every character a test name cannot hold made "_".
std::string leavingRowName(const ::testing::TestParamInfo<LeavingRow>& info);

}  // namespace pelko::platform::testing
