/*
 * Shows the pending name, category and error of a style import from the state and sends the user's
 * changes back. Name and category each have a two-way binding, while the error is only observed.
 * Saving and cancelling just send actions: neither closes the dialog here. The form has to be
 * built before the bindings, since they use the widgets it creates.
 */
#include "app/ui/components/generation_view/style_import_sheet.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/ui/look/rounded_box.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"
#include "core/models/lora_catalog.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

constexpr QSize sheetSize(350, 280);

QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

StyleImportSheet::StyleImportSheet(GenerationViewStore store, QWidget* parent)
    : QDialog(parent),
      store_(std::move(store)),
      error_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::red)),
      cancel_(new QPushButton(QStringLiteral("Cancel"))),
      save_(new QPushButton(QStringLiteral("Save Style"))) {
    setObjectName(QStringLiteral("styleImportSheet"));
    setWindowTitle(QStringLiteral("Save Style"));
    // Blocks input to the parent window only, not to the application's other windows.
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetSize);
    // The window's own actions (Quit), with their shortcuts, while the sheet has the keyboard.
    if (parent) addActions(parent->window()->actions());

    auto* note =
        look::styledLabel(QStringLiteral("Styles are powered by LoRA files. You can manage them in Settings."),
                          TextStyle::caption, SemanticColor::secondary);
    note->setAlignment(Qt::AlignHCenter);
    note->setWordWrap(true);
    error_->setObjectName(QStringLiteral("styleImportError"));
    error_->setAlignment(Qt::AlignHCenter);
    error_->setWordWrap(true);

    // Return is "Save Style" wherever the focus is; a disabled default button
    // leaves Return without effect.
    cancel_->setAutoDefault(false);
    save_->setDefault(true);
    look::setButtonStyle(*save_, look::ButtonStyle::prominent);
    connect(cancel_, &QPushButton::clicked, this, &StyleImportSheet::reject);
    connect(save_, &QPushButton::clicked, this, &StyleImportSheet::save);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->addWidget(look::styledLabel(QStringLiteral("Save Style"), TextStyle::headline), 0, Qt::AlignHCenter);
    // makeForm also sets name_ and category_, which are null until then and are used by the
    // bindings below.
    layout->addWidget(makeForm());
    layout->addWidget(note);
    layout->addWidget(error_);
    layout->addStretch(1);
    layout->addLayout(buttons);

    nameBinding_ = store_.bind(&State::pendingStyleImportName, [this](const std::string& name) {
        const QString shown = qt(name);
        if (name_->text() != shown) {
            // Re-setting the text the user just typed would move the cursor.
            const QSignalBlocker blocker(name_);
            name_->setText(shown);
        }
        // Outside the comparison above, because a typed name already equals the field's text and
        // the button must still follow it.
        save_->setEnabled(!GenerationFeature::trimmedStyleName(name).empty());
    });
    // Emitted for typing but not for setText, so showing a name from the state sends nothing back.
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& edited) { nameBinding_.set(edited.toStdString()); });

    categoryBinding_ = store_.bind(&State::pendingStyleImportCategory, [this](const std::string& id) {
        const QSignalBlocker blocker(category_);
        // An id that no item carries makes findData return -1, which leaves the picker without a
        // selection instead of on a wrong category.
        category_->setCurrentIndex(category_->findData(qt(id)));
    });
    // activated reports the user's choices only, unlike currentIndexChanged, which setCurrentIndex
    // also triggers.
    connect(category_, &QComboBox::activated, this,
            [this](int index) { categoryBinding_.set(category_->itemData(index).toString().toStdString()); });

    errorShown_ = store_.observe([](const State& state) { return state.styleImportError; },
                                 [this](const std::optional<std::string>& error) {
                                     // Hidden while there is no error, so the line takes no room
                                     // in the layout.
                                     error_->setVisible(error.has_value());
                                     error_->setText(error ? qt(*error) : QString());
                                 });
}

// Creates the two input widgets and the box around them; the caller's layout takes ownership of
// the returned box and, with it, the fields.
QWidget* StyleImportSheet::makeForm() {
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("styleNameField"));
    name_->setAccessibleName(QStringLiteral("Name"));
    category_ = new QComboBox;
    category_->setObjectName(QStringLiteral("styleCategoryPicker"));
    category_->setAccessibleName(QStringLiteral("Category"));
    for (const LoRACategory& category : LoRACatalog::defaultCategories()) {
        // The name is for display and the id is the item's data, which the category binding looks
        // up and sends.
        category_->addItem(qt(category.name), qt(category.id));
    }

    auto* box = new look::RoundedBox(look::color(SemanticColor::controlBackground), 8);
    auto* form = new QFormLayout(box);
    form->setContentsMargins(12, 10, 12, 10);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("Name"), name_);
    form->addRow(QStringLiteral("Category"), category_);
    return box;
}

// The base reject() is deliberately not called, as it would hide the dialog before the state has
// changed.
void StyleImportSheet::reject() { store_.send(Action(GenerationFeature::StyleImportSheetDismissed{})); }

void StyleImportSheet::save() {
    const State* state = store_.state();
    // Repeats the condition that disables the button, and covers a store without a state. The name
    // is tested in trimmed form but sent below exactly as it stands in the state.
    if (!state || GenerationFeature::trimmedStyleName(state->pendingStyleImportName).empty()) return;
    store_.send(Action(
        GenerationFeature::StyleImportConfirmed{state->pendingStyleImportName, state->pendingStyleImportCategory}));
}

}  // namespace quorvane
