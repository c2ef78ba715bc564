#pragma once
// The seed as free text ("Random" while empty) and the dice button that fills in
// a random one. Any text is accepted; only a generation interprets it.

#include <string>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/view_store.h"

class QLineEdit;
class QPushButton;

namespace quorvane {

class SectionTitleRow;

class SeedSection : public QWidget {
    Q_OBJECT
public:
    explicit SeedSection(GenerationViewStore store, QWidget* parent = nullptr);

    SectionTitleRow* titleRow() const { return title_; }
    QLineEdit* seedField() const { return field_; }
    QPushButton* diceButton() const { return dice_; }

private:
    GenerationViewStore store_;
    SectionTitleRow* title_;
    QLineEdit* field_;
    QPushButton* dice_;
    kit::store::Binding<std::string> seed_;
};

}  // namespace quorvane
