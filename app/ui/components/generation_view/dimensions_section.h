#pragma once
// The "Size" section: a pop-up menu of size presets and, for "Custom" only, the
// width and height fields. A field commits when editing finishes and then shows
// the state's value (the reducer keeps sizes within 64 to 2048); a note under the
// fields gives that range and says when a typed size was changed to fit it. While
// inpainting goes with the request the section is disabled and names the picture's
// size, which the result keeps.

#include <cstdint>
#include <optional>
#include <utility>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace quorvane {

class DimensionsSection : public QWidget {
    Q_OBJECT
public:
    explicit DimensionsSection(GenerationViewStore store, QWidget* parent = nullptr);
    ~DimensionsSection() override;

    QComboBox* presetMenu() const { return presets_; }
    QWidget* customRow() const { return customRow_; }
    QLineEdit* widthField() const { return width_; }
    QLineEdit* heightField() const { return height_; }
    QLabel* sizeNote() const { return sizeNote_; }
    /// While inpainting goes with the request: the picture's size, which the result keeps.
    QLabel* inpaintingNote() const { return inpaintingNote_; }

protected:
    /// A field left with text that is not a whole number shows the state's value again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeCustomRow();
    QLineEdit* makeSizeField(const QString& title);
    /// Sends a committed field's value, then shows the state's.
    void commit(QLineEdit* field, kit::store::Binding<std::int64_t>& binding,
                std::int64_t GenerationFeature::State::*shown);
    /// (typed, kept) for a side whose last committed size was changed to fit the range.
    using Adjustment = std::optional<std::pair<std::int64_t, std::int64_t>>;
    /// The range, or what was changed to fit it.
    void showSizeNote();
    /// Shows the state's size in its field; a note about that side no longer holds
    /// once the size is another (a preset chosen since).
    void showStateSize(QLineEdit& field, std::int64_t value, Adjustment& adjustment);

    GenerationViewStore store_;
    QComboBox* presets_;
    QWidget* customRow_ = nullptr;
    QLineEdit* width_ = nullptr;
    QLineEdit* height_ = nullptr;
    QLabel* sizeNote_ = nullptr;
    QLabel* inpaintingNote_ = nullptr;
    kit::store::Observation inpaintingSize_;
    Adjustment widthAdjustment_;
    Adjustment heightAdjustment_;
    kit::store::Binding<DimensionPreset> preset_;
    kit::store::Binding<std::int64_t> widthBinding_;
    kit::store::Binding<std::int64_t> heightBinding_;
};

}  // namespace quorvane
