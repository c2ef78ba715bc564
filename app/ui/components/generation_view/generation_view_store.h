#pragma once
// The handle every view of the generation screen holds: the generation feature's
// state and actions, scoped from the application's store.

#include "app/features/generation/generation_feature.h"
#include "kit/store/view_store.h"

namespace quorvane {

using GenerationViewStore = kit::store::ViewStore<GenerationFeature::State, GenerationFeature::Action>;

}  // namespace quorvane
