#pragma once
// The guide image: a picture whose look, pose, depth or edges steer the next
// generation. Without one, a drop zone (drop a picture, or click to browse);
// with one, its file name and size, one tile per processing mode, the chosen
// mode's hint and how closely to follow it (0.5 to 0.85 in steps of 0.05).
// "Clear" in the header removes it. The feature does all the loading and
// processing; the section only sends what the user asks for.

#include <array>
#include <filesystem>
#include <map>
#include <optional>

#include <QString>
#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QLabel;
class QPushButton;
class QSlider;

namespace quorvane {

class GuideDropZone;
class GuideModeThumbnail;
class SectionTitleRow;

namespace look {
class LineLimitedLabel;
}

class GuideImageSection : public QWidget {
    Q_OBJECT
public:
    explicit GuideImageSection(GenerationViewStore store, QWidget* parent = nullptr);

    /// "Loose" below 0.6, "Balanced" below 0.75, else "Close match".
    static QString strengthLabel(float strength);
    /// "W x H" of the processed image (with " (from W x H)" when it was scaled down),
    /// else of the image itself, else empty.
    static QString sizeText(const GenerationFeature::State& state);
    /// Why a mode's tile cannot be chosen: its image is still being made, or could not be.
    static QString unavailableText(GuideImageMode mode, bool isProcessing);

    SectionTitleRow* titleRow() const { return title_; }
    QPushButton* clearButton() const { return clear_; }
    GuideDropZone* dropZone() const { return dropZone_; }
    /// The image's file name, size, tiles, hint and strength, shown while there is an image.
    QWidget* imagePanel() const { return panel_; }
    look::LineLimitedLabel* fileName() const { return fileName_; }
    QLabel* sizeLabel() const { return size_; }
    /// The tiles in the modes' order.
    const std::array<GuideModeThumbnail*, 5>& tiles() const { return tiles_; }
    QLabel* hint() const { return hint_; }
    QLabel* strengthValue() const { return strength_; }
    QSlider* strengthSlider() const { return slider_; }

private:
    struct Shown {
        std::optional<SendableNSImage> image;
        std::optional<std::filesystem::path> url;
        QString sizeText;
        GuideImageMode selectedMode = GuideImageMode::original;
        std::map<GuideImageMode, SendableNSImage> previews;
        bool isProcessing = false;
        bool operator==(const Shown&) const = default;
    };
    QWidget* makePanel();
    QWidget* makeStrength();
    void render(const Shown& shown);

    GenerationViewStore store_;
    SectionTitleRow* title_;
    QPushButton* clear_;
    GuideDropZone* dropZone_;
    QWidget* panel_ = nullptr;
    look::LineLimitedLabel* fileName_ = nullptr;
    QLabel* size_ = nullptr;
    std::array<GuideModeThumbnail*, 5> tiles_{};
    QLabel* hint_ = nullptr;
    QLabel* strength_ = nullptr;
    QSlider* slider_ = nullptr;
    kit::store::Observation shown_;
    kit::store::Binding<float> strengthBinding_;
};

}  // namespace quorvane
