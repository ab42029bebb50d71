// The stand-in's Windows Installer record: one file per upgrade code, with
// the product codes installed under it, one a line.
#include "platform/installer.h"

#include "platform/fs.h"
#include "sim/simmachine.h"

namespace platform {

Result<std::vector<std::string>> relatedProducts(const std::string& upgradeCode) {
  std::string path = sim::folder() + "/Installer/" + upgradeCode + ".txt";
  auto text = readFile(path);
  if (!text) {
    if (isNotExist(text.error())) return std::vector<std::string>();
    return fail(text.error());
  }
  std::vector<std::string> products;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) products.push_back(line);
    start = end + 1;
  }
  return products;
}

}  // namespace platform
