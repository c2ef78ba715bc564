#pragma once
// The "Size" section: a pop-up menu of size presets and, for "Custom" only, the
// width and height fields. A field commits when editing finishes and then shows
// the state's value (the reducer raises sizes below 64).

#include <cstdint>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QComboBox;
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

protected:
    /// A field left with text that is not a whole number shows the state's value again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeCustomRow();
    QLineEdit* makeSizeField(const QString& title);
    /// Sends a committed field's value, then shows the state's.
    void commit(QLineEdit* field, kit::store::Binding<std::int64_t>& binding,
                std::int64_t GenerationFeature::State::*shown);

    GenerationViewStore store_;
    QComboBox* presets_;
    QWidget* customRow_ = nullptr;
    QLineEdit* width_ = nullptr;
    QLineEdit* height_ = nullptr;
    kit::store::Binding<DimensionPreset> preset_;
    kit::store::Binding<std::int64_t> widthBinding_;
    kit::store::Binding<std::int64_t> heightBinding_;
};

}  // namespace quorvane
