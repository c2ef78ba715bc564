#pragma once
// What the inpainting wizard handed over: the source with its mask tinted red
// over it (80 points high), "Ready to generate", the source's size, the mode chip
// ("Fill Region" or "Guided Fill"), "Edit" (reopens the wizard on this source
// and mask) and "Clear" (drops the set-up and switches inpainting off).

#include <optional>

#include <QSizeF>
#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"

class QLabel;
class QPushButton;

namespace quorvane {

class MaskedAreaPreview;

class InpaintingConfiguredSummary : public QWidget {
    Q_OBJECT
public:
    explicit InpaintingConfiguredSummary(GenerationViewStore store, QWidget* parent = nullptr);

    /// "W x H" of the processed source, fraction dropped; empty without one.
    static QString sizeText(const std::optional<QSizeF>& processedSize);
    /// The chip's text: "Fill Region" or "Guided Fill".
    static QString modeText(GenerationFeature::InpaintingMode mode);

    /// The tinted thumbnail, shown while there is a source picture.
    MaskedAreaPreview* thumbnail() const { return thumbnail_; }
    QLabel* sizeLabel() const { return size_; }
    QLabel* modeChip() const { return chip_; }
    QPushButton* editButton() const { return edit_; }
    QPushButton* clearButton() const { return clear_; }

private:
    struct Shown {
        std::optional<SendableNSImage> source;
        std::optional<SendableNSImage> mask;
        std::optional<QSizeF> processedSize;
        GenerationFeature::InpaintingMode mode = GenerationFeature::InpaintingMode::pureInpainting;
        bool operator==(const Shown&) const = default;
    };
    void render(const Shown& shown);

    GenerationViewStore store_;
    MaskedAreaPreview* thumbnail_;
    QLabel* size_;
    QLabel* chip_;
    QPushButton* edit_;
    QPushButton* clear_;
    kit::store::Observation shown_;
};

}  // namespace quorvane
