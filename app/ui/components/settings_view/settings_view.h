#pragma once
// The Settings panel: the tabs General, Storage and Advanced over the settings
// store. The chosen tab lives in the settings (`selectedTab`), so the panel opens
// on the tab the user last chose.

#include <QWidget>

#include "app/ui/components/settings_view/settings_view_environment.h"
#include "kit/store/view_store.h"

class QTabWidget;

namespace quorvane {

class AdvancedSettingsView;
class GeneralSettingsView;
class StorageSettingsView;

class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(SettingsStore store, SettingsViewEnvironment environment = SettingsViewEnvironment::live(),
                          QWidget* parent = nullptr);

    QTabWidget* tabs() const { return tabs_; }
    GeneralSettingsView* general() const { return general_; }
    StorageSettingsView* storage() const { return storage_; }
    AdvancedSettingsView* advanced() const { return advanced_; }

private:
    SettingsStore store_;
    QTabWidget* tabs_;
    GeneralSettingsView* general_;
    StorageSettingsView* storage_;
    AdvancedSettingsView* advanced_;
    kit::store::Binding<SettingsFeature::SettingsTab> selectedTab_;
};

}  // namespace quorvane
