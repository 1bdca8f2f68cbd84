#pragma once
// Names for the rows of a parameterised test whose table holds no name of its own: the row's
// number and its text with every run of characters a test name cannot hold made "_", so the
// test list says which case ran ("3_a_b_c" for "/a/./b/../c") instead of a dump of its bytes.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::platform::testing {

inline std::string caseName(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index);
    bool gap = true;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap)
                name.push_back('_');
            name.push_back(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

}  // namespace pelko::platform::testing
