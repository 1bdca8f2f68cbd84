// Own names are claimed first, so a folder literally named "Projects-2" is never renamed
// because an earlier duplicate of "Projects" happened to generate that key.
#include "kit/bundle/SharedDirectoryKeys.h"

#include "kit/bundle/PathStandardization.h"

#include <map>
#include <optional>
#include <set>

namespace pelko::kit {

std::vector<std::string> sharedDirectoryKeys(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> keys(paths.size());
    std::set<std::string> taken;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        names.push_back(lastPathComponent(paths[index]));
        if (taken.insert(names.back()).second)
            keys[index] = names.back();
    }

    std::map<std::string, unsigned long long> counters;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        unsigned long long& counter = counters[names[index]];
        ++counter;
        if (keys[index])
            continue;
        for (;; ++counter) {
            std::string key = names[index] + "-" + std::to_string(counter);
            if (taken.insert(key).second) {
                keys[index] = std::move(key);
                break;
            }
        }
    }

    std::vector<std::string> result;
    result.reserve(keys.size());
    for (auto& key : keys)
        result.push_back(std::move(*key));
    return result;
}

}  // namespace pelko::kit
