#pragma once
// How much prompt enhancement may write: "Brief", "Normal" or "Detailed" (256,
// 512 or 768 tokens). A budget that is none of the three selects no segment.

#include <array>
#include <cstdint>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/view_store.h"

namespace quorvane {

class SectionTitleRow;
namespace look {
class SegmentedControl;
}

class EnhancementDetailSection : public QWidget {
    Q_OBJECT
public:
    explicit EnhancementDetailSection(GenerationViewStore store, QWidget* parent = nullptr);

    /// The token budgets of the segments, in their order.
    static constexpr std::array<std::int64_t, 3> budgets{256, 512, 768};

    SectionTitleRow* titleRow() const { return title_; }
    look::SegmentedControl* segments() const { return segments_; }

private:
    GenerationViewStore store_;
    SectionTitleRow* title_;
    look::SegmentedControl* segments_;
    kit::store::Binding<std::int64_t> maxTokens_;
};

}  // namespace quorvane
