#pragma once
// The General tab: default quality (steps) and size, auto-save, offline mode,
// application updates and the reset of the general settings (asked first). Every control shows
// one settings field and sends that field's action when the user changes it.

#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/ui/components/settings_view/settings_view_environment.h"
#include "kit/store/observation.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

namespace quorvane {

namespace look {
class ActivityIndicator;
}

class GeneralSettingsView : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsView(SettingsStore store, SettingsViewEnvironment environment, QWidget* parent = nullptr);

protected:
    /// Coming into view asks for the model-cache information when none is known.
    void showEvent(QShowEvent* event) override;

public:
    /// The open "Reset to Defaults?" confirmation, if any.
    QMessageBox* resetConfirmation() const;

private:
    void renderUpdates();

    SettingsStore store_;
    SettingsViewEnvironment environment_;
    std::vector<kit::store::Observation> observations_;

    QLabel* stepsText_;
    QSlider* stepsSlider_;
    QComboBox* sizePicker_;
    QCheckBox* autoSave_;
    QCheckBox* offlineMode_;
    QWidget* noModelsWarning_;
    QCheckBox* automaticUpdates_;
    QLabel* updatesOfflineNote_;
    QPushButton* checkForUpdates_;
    look::ActivityIndicator* checkingIndicator_;
    QLabel* lastChecked_;
    QPointer<QMessageBox> resetConfirmation_;
};

}  // namespace quorvane
