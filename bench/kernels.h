#pragma once
// The `kernels` section: kit/nn's stages between a block's products against the
// machine's copy bandwidth, and attention against its two products' bare GEMMs.

namespace bench {

/// Prints each stage's GB/s at the block's shapes (L = 1,152 and 4,224) beside the
/// composed kernels it replaces, and attention's time against its bare GEMMs.
void kernels();

}  // namespace bench
