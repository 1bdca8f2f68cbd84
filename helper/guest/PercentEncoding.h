#pragma once
// Percent-encoding of the texts the client puts into request targets. Every byte outside the kept
// set becomes "%" and two upper-case hexadecimal digits.

#include <string>
#include <string_view>

namespace pelko::helper {

class PercentEncoding {
public:
    PercentEncoding() = delete;

    // A query value: ASCII letters and digits and - . _ ~ ! $ ' ( ) * , ; : @ / ? stay. "&", "=",
    // "+" and "#" are encoded too, so that a value holding them stays one value.
    static std::string queryValue(std::string_view text);
    // A path: the unreserved characters, the sub-delimiters ! $ & ' ( ) * + , ; = and ":", "@", "/".
    static std::string path(std::string_view text);
};

}  // namespace pelko::helper
