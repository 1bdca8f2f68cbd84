#pragma once
// Test helper: file names as long as the tests of names near the file system's bound need, of
// plain letters or of characters of two, three and four bytes, so that a cut made inside one shows.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::testing {

struct LongFileName {
    // "240 bytes, characters of 2 to 4 bytes", for a row's trace.
    std::string what;
    std::string name;
};

// A row is shown by what its name is made of, not by its bytes.
inline void PrintTo(const LongFileName& name, std::ostream* out) {
    *out << name.what;
}

// A name of exactly `bytes` bytes ending in ".bin": `character` repeated, then as many "a" as
// make up the rest.
inline std::string longFileName(std::size_t bytes, std::string_view character) {
    constexpr std::string_view extension = ".bin";
    std::string name;
    while (name.size() + character.size() + extension.size() <= bytes)
        name += character;
    name.append(bytes - name.size() - extension.size(), 'a');
    return name + std::string(extension);
}

// 200, 240 and 255 bytes (the most a file name holds), of letters and of "é日😀".
inline std::vector<LongFileName> longFileNames() {
    std::vector<LongFileName> names;
    for (const std::size_t bytes : {200, 240, 255}) {
        names.push_back({std::to_string(bytes) + " bytes of letters", longFileName(bytes, "n")});
        names.push_back({std::to_string(bytes) + " bytes of characters of 2 to 4 bytes",
                         longFileName(bytes, "\u00e9\u65e5\U0001F600")});
    }
    return names;
}

}  // namespace pelko::testing
