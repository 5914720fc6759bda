#pragma once
// The fixed catalog of on-device speech-model files.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvek::models {

struct CatalogEntry {
  std::string id;
  std::string name;    // display name
  std::string file;    // file name in the models folder and on the host
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// The two models this build offers, in display order.
std::span<const CatalogEntry> model_catalog();

// Exact, case-sensitive lookup by id.
const CatalogEntry* find_catalog_entry(std::span<const CatalogEntry> catalog, std::string_view id);

// The model host's base address this build was made with (no trailing "/").
std::string_view default_model_host();

}  // namespace orvek::models
