/*
 * Picks between GPU and CPU painting from the render nodes found and one environment variable,
 * which choose_page_painting must have settled before pages_painted_by_cpu can report the outcome.
 */
#include "src/shell/page_painting.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace orvek::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

bool pages_painted_by_cpu() {
  const char* set = std::getenv(kCpuPaintingVariable);
  return set != nullptr && *set != '\0' && std::string_view(set) != "0";
}

void choose_page_painting(const std::filesystem::path& dri) {
  // A variable set to empty counts as set here and is kept, though pages_painted_by_cpu then reads
  // it as no.
  if (std::getenv(kCpuPaintingVariable) == nullptr && !has_render_node(dri)) ::setenv(kCpuPaintingVariable, "1", 0);
}

bool view_without_acceleration(bool render_node) { return !render_node; }

double transparent_base_alpha(bool without_acceleration) { return without_acceleration ? 1.0 / 255 : 0.0; }

}  // namespace orvek::shell
