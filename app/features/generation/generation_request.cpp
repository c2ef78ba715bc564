// The generation request: from the Generate action to the finished image or the
// error on the screen.

#include "app/features/generation/generation_main_step.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;

// Not handled yet: these change nothing and start nothing.

Effect GenerationFeature::MainStep::operator()(const GenerateTapped&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const CancelGeneration&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const GenerationCompleted&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const GenerationProgressUpdated&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const DismissError&) { return {}; }

}  // namespace quorvane
