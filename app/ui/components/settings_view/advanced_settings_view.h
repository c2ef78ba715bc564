#pragma once
// The Advanced tab: what the machine offers, the style catalogue (list, add,
// import, edit, delete, where to find styles), prompt enhancement, and the
// developer options (memory cache, control-network weights) in a collapsed group.
// The style editor and the "Import Failed" alert open and close with the settings.

#include <optional>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/ui/components/settings_view/lora_edit_sheet.h"
#include "app/ui/components/settings_view/settings_view_environment.h"
#include "kit/store/observation.h"

class QCheckBox;
class QLabel;
class QLineEdit;

class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quorvane {

class ValueStepper;

class AdvancedSettingsView : public QWidget {
    Q_OBJECT
public:
    AdvancedSettingsView(SettingsStore store, SettingsViewEnvironment environment, QWidget* parent = nullptr);

    /// The open style editor, if any.
    LoRAEditSheet* editSheet() const { return sheet_; }
    /// The "Import Failed" alert while it is shown.
    QMessageBox* importErrorAlert() const { return importAlert_; }
    QMessageBox* saveErrorAlert() const { return saveAlert_; }

protected:
    /// Coming into view: the machine's figures are read again, and the catalogue is
    /// asked for when none is held.
    void showEvent(QShowEvent* event) override;

private:
    struct StyleList;
    void renderStyles(const StyleList& list);
    void renderSheet();

    SettingsStore store_;
    SettingsViewEnvironment environment_;
    std::vector<kit::store::Observation> observations_;
    QPointer<LoRAEditSheet> sheet_;
    QPointer<QMessageBox> importAlert_;
    QPointer<QMessageBox> saveAlert_;

    QLabel* memory_;
    QLabel* modelQuality_;
    QWidget* loadingRow_;
    QLabel* noStyles_;
    QLabel* catalogProblem_;
    QWidget* styleRows_;
    QVBoxLayout* styleRowsLayout_;
    QWidget* styleButtons_;
    QPushButton* addStyle_;
    QCheckBox* promptEnhancement_;
    QToolButton* developerToggle_;
    QWidget* developerOptions_;
    QLabel* gpuCache_;
    ValueStepper* gpuCacheStepper_;
    QLineEdit* repo8bit_;
    QLineEdit* file8bit_;
    QLineEdit* repoFull_;
    QLineEdit* fileFull_;
};

}  // namespace quorvane
