// Styles on the generation screen: the catalogue, the chosen style and its
// strength, and importing a style file.

#include "app/features/generation/generation_main_step.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;

// Style management lives in the settings; the button's press changes nothing here.
Effect GenerationFeature::MainStep::operator()(const ManageStylesTapped&) { return {}; }

// Not handled yet: these change nothing and start nothing.

Effect GenerationFeature::MainStep::operator()(const LoadLoraCatalog&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const LoraCatalogLoaded&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const LoraCatalogUpdated&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const LoraSelected&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const LoraScaleChanged&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ClearLora&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const LocalLoRAFileMissing&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const AddStyleFromFileTapped&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const StyleFileSelected&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const StyleImportCompleted&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const DuplicateStyleFound&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ShowStyleImportSheet&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const StyleImportSheetDismissed&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const StyleImportConfirmed&) { return {}; }

}  // namespace quorvane
