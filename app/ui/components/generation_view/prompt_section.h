#pragma once
// The first section of the generation form: the title with the "Try an example"
// menu, the prompt editor, and, while the settings allow prompt enhancement, the
// enhancement switch and the enhanced prompt a generation reported; the tip line
// while enhancement is off.

#include <string>
#include <string_view>
#include <vector>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace quorvane {

class InfoButton;
class PromptTextView;
namespace look {
class LineLimitedLabel;
class ToggleSwitch;
}  // namespace look

class PromptSection : public QWidget {
    Q_OBJECT
public:
    explicit PromptSection(GenerationViewStore store, QWidget* parent = nullptr);

    /// What "Use this" puts into the prompt: the enhanced text without one pair of
    /// enclosing straight double quotes when it has them and is longer than two
    /// characters; otherwise the text as it is.
    static std::string promptFromEnhancedText(std::string_view enhanced);

    PromptTextView* editor() const { return editor_; }
    QToolButton* examplesButton() const { return examples_; }
    QMenu* examplesMenu() const { return menu_; }
    look::ToggleSwitch* enhanceSwitch() const { return switch_; }
    InfoButton* enhanceInfo() const { return info_; }
    QPushButton* useThisButton() const { return useThis_; }
    QWidget* enhancementRow() const { return enhancementRow_; }
    QWidget* enhancedPanel() const { return panel_; }
    look::LineLimitedLabel* enhancedText() const { return enhancedText_; }
    QLabel* tipLine() const { return tip_; }

private:
    struct Shown {
        bool enhancementAllowed = false;
        bool enhancePrompt = false;
        std::optional<std::string> enhancedPrompt;
        bool operator==(const Shown&) const = default;
    };
    QWidget* makeHeader();
    QWidget* makeEnhancementRow();
    QWidget* makeEnhancedPanel();
    void render(const Shown& shown);
    void useEnhancedPrompt();

    GenerationViewStore store_;
    QToolButton* examples_ = nullptr;
    QMenu* menu_ = nullptr;
    PromptTextView* editor_ = nullptr;
    QWidget* enhancementRow_ = nullptr;
    look::ToggleSwitch* switch_ = nullptr;
    InfoButton* info_ = nullptr;
    QWidget* panel_ = nullptr;
    QPushButton* useThis_ = nullptr;
    look::LineLimitedLabel* enhancedText_ = nullptr;
    QLabel* tip_ = nullptr;
    kit::store::Binding<std::string> prompt_;
    kit::store::Binding<bool> enhance_;
    kit::store::Observation shown_;
};

}  // namespace quorvane
