/*
 * Holds the built-in model list and looks entries up by a linear search over whatever catalog the
 * caller passes.
 */
#include "src/models/catalog.hpp"

#include <array>

namespace orvek::models {

namespace {

// Built on first use and kept until exit, so spans over it stay valid.
const std::array<CatalogEntry, 2>& catalog_entries() {
  static const std::array<CatalogEntry, 2> entries{{
      {"small-q5_1", "Whisper small (q5_1)", "ggml-small-q5_1.bin",
       "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb", 190085487},
      {"large-v3-turbo-q5_0", "Whisper large-v3-turbo (q5_0)", "ggml-large-v3-turbo-q5_0.bin",
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195},
  }};
  return entries;
}

}  // namespace

std::span<const CatalogEntry> model_catalog() { return catalog_entries(); }

const CatalogEntry* find_catalog_entry(std::span<const CatalogEntry> catalog, std::string_view id) {
  // The result points into the caller's span; null means no match.
  for (const auto& entry : catalog) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string_view default_model_host() {
  // An address ending in "//" loses both.
  std::string_view host = ORVEK_MODEL_HOST;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return host;
}

}  // namespace orvek::models
