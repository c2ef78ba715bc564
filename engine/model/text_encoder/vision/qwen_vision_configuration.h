#pragma once
// The image side of a joint text-and-image encoding. No pipeline runs it.

#include <vector>

namespace zimage {

struct QwenVisionConfiguration {
    enum class Activation { geluApproximate, silu };

    int depth;
    int embedDim;
    int mlpHiddenDim;
    Activation hiddenAct;
    int numHeads;
    float eps;
    int patchSize;
    int temporalPatchSize;
    int spatialMergeSize;
    int inChannels;
    int outHiddenDim;
    int windowSize;
    std::vector<int> fullAttentionBlockIndices;

    bool operator==(const QwenVisionConfiguration&) const = default;
};

/// The temporal, height and width extent of one image's patch grid.
struct QwenVisionGrid {
    int temporal;
    int height;
    int width;

    bool operator==(const QwenVisionGrid&) const = default;
};

}  // namespace zimage
