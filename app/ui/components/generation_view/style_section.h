#pragma once
// The style chooser: a header with the gear (style management) and "Clear", a
// menu of the catalogue's styles by category with "None (Original look)" and
// "Add Style from File...", the chosen style's description and a tip naming its
// trigger word. Choices are marked by id; the style strength is never shown.

#include <optional>
#include <vector>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"

class QLabel;
class QMenu;
class QPushButton;

namespace quorvane {

namespace look {
class LineLimitedLabel;
}

class StyleSection : public QWidget {
    Q_OBJECT
public:
    explicit StyleSection(GenerationViewStore store, QWidget* parent = nullptr);

    QPushButton* gearButton() const { return gear_; }
    QPushButton* clearButton() const { return clear_; }
    /// The button that opens the menu; its label shows the chosen style.
    QPushButton* menuButton() const { return menuButton_; }
    QLabel* menuLabel() const { return menuLabel_; }
    /// The menu as last rebuilt from the state.
    QMenu* styleMenu() const { return menu_; }
    look::LineLimitedLabel* descriptionText() const { return description_; }
    QWidget* tipRow() const { return tipRow_; }
    QLabel* tipText() const { return tip_; }

private:
    struct Shown {
        std::optional<LoRAEntry> selected;
        std::vector<LoRAEntry> styles;
        std::vector<LoRACategory> categories;
        bool operator==(const Shown&) const = default;
    };
    QWidget* makeHeader();
    QWidget* makeMenuButton();
    QWidget* makeTipRow();
    void render(const Shown& shown);
    QMenu* makeMenu(const Shown& shown);
    /// A style's item: its name and, when it is the chosen one (same id), the check mark.
    QAction* styleButton(const LoRAEntry& entry, const std::optional<LoRAEntry>& selected, QMenu* menu);

    GenerationViewStore store_;
    QPushButton* gear_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* menuButton_ = nullptr;
    QLabel* menuLabel_ = nullptr;
    QMenu* menu_ = nullptr;
    look::LineLimitedLabel* description_ = nullptr;
    QWidget* tipRow_ = nullptr;
    QLabel* tip_ = nullptr;
    kit::store::Observation shown_;
};

}  // namespace quorvane
