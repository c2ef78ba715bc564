#pragma once
// The right-hand side of the generation screen: the last generated image fitted
// into the pane, with "Save to Gallery", "Copy", "Export" and "Clear" and its pixel
// size; or a placeholder while there is no image (or its data does not decode).
// Where the pane is too narrow for the four labels, the buttons show their
// symbols only and name themselves in their tooltips.

#include <vector>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "app/ui/look/semantic_color.h"
#include "kit/store/observation.h"

class QLabel;
class QPushButton;

namespace quorvane {

class FittedImageView;

class PreviewSection : public QWidget {
    Q_OBJECT
public:
    /// The narrowest the pane gets: room for the image and the four buttons as symbols.
    static constexpr int minimumWidth = 300;

    explicit PreviewSection(GenerationViewStore store, QWidget* parent = nullptr);

    /// The size line: "1152 x 640".
    static QString sizeText(std::int64_t width, std::int64_t height);

    bool isShowingImage() const;
    FittedImageView* imageView() const { return image_; }
    /// The four action buttons, left to right.
    const std::vector<QPushButton*>& actionButtons() const { return buttons_; }
    QPushButton& saveButton() const { return *saveButton_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void render(const std::optional<GeneratedImage>& current);
    /// "Save to Gallery", "Saving..." or "Saved" (disabled while saving and once saved).
    void renderSave(bool saving, bool saved);
    /// Labels on the buttons where the width allows them, else symbols only.
    void fitButtons();
    QPushButton* actionButton(const QString& text, const QString& symbol, GenerationFeature::Action action);

    GenerationViewStore store_;
    QWidget* content_;
    QWidget* placeholder_;
    FittedImageView* image_;
    QLabel* size_;
    std::vector<QPushButton*> buttons_;
    std::vector<QString> labels_;
    /// The width the row of labelled buttons needs; measured once, with the labels on.
    int labelledWidth_ = 0;
    QPushButton* saveButton_;
    kit::store::Observation observation_;
    kit::store::Observation saveObservation_;
};

}  // namespace quorvane
