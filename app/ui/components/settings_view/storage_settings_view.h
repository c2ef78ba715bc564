#pragma once
// The Storage tab: the downloaded models (their folder, size, names and update
// notices, and their deletion), the gallery's image count and clearing, and where
// the application keeps its data. Both deletions ask first.

#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/ui/components/settings_view/settings_view_environment.h"
#include "kit/store/observation.h"

class QLabel;

class QPushButton;

namespace quorvane {

namespace look {
class ActivityIndicator;
}

class ElidedLabel;

class StorageSettingsView : public QWidget {
    Q_OBJECT
public:
    StorageSettingsView(SettingsStore store, SettingsViewEnvironment environment, QWidget* parent = nullptr);

    /// The "Clear All Images?" confirmation is shown (the view's own flag).
    bool showClearConfirmation() const { return showClearConfirmation_; }

protected:
    /// Coming into view asks for the gallery count and the model-cache information.
    void showEvent(QShowEvent* event) override;

private:
    void setShowClearConfirmation(bool show);
    void renderDeleteConfirmation(bool show);
    void showDataFolder();

    SettingsStore store_;
    SettingsViewEnvironment environment_;
    std::vector<kit::store::Observation> observations_;
    bool showClearConfirmation_ = false;
    QPointer<QMessageBox> clearConfirmation_;
    QPointer<QMessageBox> deleteConfirmation_;
    QPointer<QMessageBox> deleteErrorAlert_;

    ElidedLabel* cachePath_;
    QPushButton* reveal_;
    QLabel* cacheSize_;
    look::ActivityIndicator* cacheSizeIndicator_;
    QWidget* downloadedRow_;
    ElidedLabel* downloaded_;
    QWidget* update8bitRow_;
    QWidget* updateFullRow_;
    QPushButton* deleteModels_;
    QLabel* imageCount_;
    QPushButton* clearImages_;
};

}  // namespace quorvane
