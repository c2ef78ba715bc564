/*
 * Translates between a token budget in the store and a segment index. The binding looks the budget
 * up in the budgets array to select a segment, and an activated segment is turned back into a
 * budget through the same array and sent as EnhanceMaxTokensChanged.
 */
#include "app/ui/components/generation_view/enhancement_detail_section.h"

#include <algorithm>

#include <QVBoxLayout>

#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/look/segmented_control.h"

namespace quorvane {

using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

// The labels pair with budgets by position only, so a segment added, removed or moved here needs
// the same change in that array.
EnhancementDetailSection::EnhancementDetailSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      title_(new SectionTitleRow(
          QStringLiteral("Enhancement detail"),
          QStringLiteral(
              "Controls how much the AI expands your prompt. Higher values = more detailed descriptions."))),
      segments_(new look::SegmentedControl(
          {QStringLiteral("Brief"), QStringLiteral("Normal"), QStringLiteral("Detailed")})) {
    segments_->setObjectName(QStringLiteral("enhancementDetailSegments"));
    segments_->setAccessibleName(QStringLiteral("Enhancement detail"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(title_);
    layout->addWidget(segments_);

    maxTokens_ = store_.bind(
        [](const State& state) { return state.enhanceMaxTokens; },
        [this](std::int64_t maxTokens) {
            // The position in the array is the segment index: 512 is found at 1, while 1000 is not
            // found and gives -1, which leaves no segment selected.
            const auto* found = std::find(budgets.begin(), budgets.end(), maxTokens);
            segments_->setSelectedIndex(found == budgets.end() ? -1 : static_cast<int>(found - budgets.begin()));
        },
        [](std::int64_t maxTokens) { return Action(GenerationFeature::EnhanceMaxTokensChanged{maxTokens}); });
    connect(segments_, &look::SegmentedControl::activated, this,
            [this](int index) { maxTokens_.set(budgets.at(static_cast<std::size_t>(index))); });
}

}  // namespace quorvane
