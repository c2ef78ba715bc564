#pragma once
// Maps the base name of a style-adapter tensor pair onto the parameter path of
// the transformer layer it adapts ("transformer_blocks_0_ff_net_0_proj" →
// "layers.0.feed_forward.w1.weight"). Pure string work on constant tables.

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zimage {

namespace LoRAKeyMapper {

/// Component renames, from-name to to-name.
const std::vector<std::pair<std::string, std::string>>& componentMappings();
/// Block renames, from-name to to-name.
const std::vector<std::pair<std::string, std::string>>& blockMappings();
/// Every from-name of both tables.
const std::set<std::string>& allMappingKeys();

/// The transformer parameter path for an adapter base name; never fails.
std::string mapToZImageKey(const std::string& name);
/// The 238 paths adapters are meant to target, in block-family order.
const std::vector<std::string>& supportedTargetPaths();
/// Whether the path (with ".weight" appended unless present) is a target path.
bool isValidTarget(const std::string& path);

}  // namespace LoRAKeyMapper

}  // namespace zimage
