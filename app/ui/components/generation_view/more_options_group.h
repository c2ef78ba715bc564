#pragma once
// The "More options" region of the generation form: a header that opens and
// closes it (the feature owns the flag; the header only sends
// `toggleAdvancedSettings`) and the model, quality, guidance, seed and
// enhancement-detail sections. Guidance is shown for base models only, the
// enhancement detail only while prompt enhancement is on.

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"

class QPushButton;
class QToolButton;

namespace quorvane {

class BaseModelSection;
class EnhancementDetailSection;
class ModelSection;
class PromptStrengthSection;
class QualitySection;
class SeedSection;

class MoreOptionsGroup : public QWidget {
    Q_OBJECT
public:
    explicit MoreOptionsGroup(GenerationViewStore store, QWidget* parent = nullptr);

    QPushButton* header() const { return header_; }
    QWidget* content() const { return content_; }
    BaseModelSection* baseModelSection() const { return baseModel_; }
    ModelSection* modelSection() const { return model_; }
    QualitySection* qualitySection() const { return quality_; }
    PromptStrengthSection* promptStrengthSection() const { return promptStrength_; }
    SeedSection* seedSection() const { return seed_; }
    EnhancementDetailSection* enhancementDetailSection() const { return enhancementDetail_; }

private:
    struct Shown {
        bool expanded = false;
        bool isBase = false;
        bool enhancePrompt = false;
        bool operator==(const Shown&) const = default;
    };
    void render(const Shown& shown);

    GenerationViewStore store_;
    QPushButton* header_;
    QToolButton* arrow_;
    QWidget* content_;
    BaseModelSection* baseModel_;
    ModelSection* model_;
    QualitySection* quality_;
    PromptStrengthSection* promptStrength_;
    SeedSection* seed_;
    EnhancementDetailSection* enhancementDetail_;
    kit::store::Observation shown_;
};

}  // namespace quorvane
