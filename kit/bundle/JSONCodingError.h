#pragma once
// Why a "config.json" text could not be read into a record, or a record not written as
// one; the sentence names the place in the document.

#include <stdexcept>
#include <string>

namespace pelko::kit {

class JSONCodingError : public std::runtime_error {
public:
    explicit JSONCodingError(const std::string& sentence) : std::runtime_error(sentence) {}
};

}  // namespace pelko::kit
