#pragma once
// The sheet in which a chosen style file is named and given a category before it
// is imported. Name and category are written into the state through the binding
// action; "Save Style" (Return) is disabled while the name is blank. The sheet
// closes only when the state says so: Cancel, Escape and the window's close
// button all send `styleImportSheetDismissed`. The sheet takes its window's own
// actions (Quit) with their shortcuts.

#include <string>

#include <QDialog>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvane {

class StyleImportSheet : public QDialog {
    Q_OBJECT
public:
    explicit StyleImportSheet(GenerationViewStore store, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    /// One entry per standard category, its id as the item's data.
    QComboBox* categoryPicker() const { return category_; }
    QLabel* errorLine() const { return error_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

    /// Escape and closing the window ask the feature to dismiss the sheet.
    void reject() override;

private:
    QWidget* makeForm();
    void save();

    GenerationViewStore store_;
    QLineEdit* name_ = nullptr;
    QComboBox* category_ = nullptr;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* save_;
    kit::store::Binding<std::string> nameBinding_;
    kit::store::Binding<std::string> categoryBinding_;
    kit::store::Observation errorShown_;
};

}  // namespace quorvane
