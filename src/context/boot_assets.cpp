/*
 * Builds a table holding only the packed boot page under "/index.html", with the same path keying
 * the list of its one inline script hash.
 */
#include "context/boot_assets.hpp"

#include "boot_page_data.hpp"  // written by boot_pack

namespace zentrova::context {

platform::AssetTable build_asset_table() {
  platform::AssetTable table;
  table.assets.emplace("/index.html", boot_page::brotli());
  table.page_script_hashes.emplace("/index.html", std::vector<std::string>{std::string(boot_page::script_hash())});
  return table;
}

}  // namespace zentrova::context
