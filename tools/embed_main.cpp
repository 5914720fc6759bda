// orvek_embed <front-end output folder> <generated source>: writes the embedded asset table. The source is
// rewritten only when its content changes, so an unchanged front end does not rebuild the program.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/asset_embed.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orvek_embed <front-end output folder> <generated source>\n";
    return 2;
  }
  auto assets = orvek::tools::collect_assets(argv[1]);
  if (!assets) {
    std::cerr << "orvek_embed: " << assets.error().message << "\n";
    return 1;
  }
  const std::string source = orvek::tools::table_source(*assets);
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::ostringstream current;
    current << old.rdbuf();
    if (old && current.str() == source) return 0;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out) {
      std::cerr << "orvek_embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "orvek_embed: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
