#pragma once
// The restore images a feed server offers: images of the simulated machine made on request, and
// the feed "ipsw.xml" that lists them with their addresses and SHA-1.

#include "platform/virt/RestoreImageSpec.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pelko::feed {

struct CatalogImage {
    std::string fileName;
    platform::RestoreImageSpec spec;
};

// "NAME.ipsw[:VERSION[:BUILD[:PAYLOAD]]]", e.g. "Sequoia.ipsw:15.1.0:24B83:64M". Throws
// std::invalid_argument with a sentence for anything else.
CatalogImage parseCatalogImage(const std::string& text);

// Writes each image into the folder unless a file of that name is there already, then writes
// "ipsw.xml" listing them under the server's base address. Throws what the writes throw.
void writeCatalog(const std::filesystem::path& root, const std::vector<CatalogImage>& images,
                  const std::string& baseURL);

}  // namespace pelko::feed
