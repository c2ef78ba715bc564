/*
 * Shows the form for adding or editing a style and hands the finished entry to a callback. What
 * the user types goes straight into fields_, and render() then works out the messages, the scale
 * display and whether Save is enabled from it. Saving turns fields_ into an entry, built on the
 * original one when editing. The sheet never closes itself: Save, Cancel and Escape only call the
 * callbacks, and whoever opened it must close it.
 */
#include "app/ui/components/settings_view/lora_edit_sheet.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "app/ui/components/settings_view/elided_label.h"
#include "app/ui/components/settings_view/settings_section.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

namespace {

// The slider counts whole ticks, ten to 1.0. The factor of 10 is also written out in render() and
// in the slider's handler, so a finer step means changing all three.
constexpr int scaleTicks = 20;  // 0.0 to 2.0 in steps of 0.1

// Covers tabs and the Unicode space separators, among them the no-break space that often comes
// with pasted text. Line breaks belong to another category and are kept.
bool isTrimmedAway(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

// An empty field becomes an absent value, not an empty string. Callers trim first, so a field of
// blanks counts as empty too.
std::optional<std::string> presentText(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

// The reverse of presentText(): an absent value and an empty one look the same in the form.
QString orEmpty(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }

QLineEdit* textField(const QString& placeholder) {
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    return field;
}

// Used only to measure the label column. A longer label added to the form has to be listed here
// too, or its fixed width may cut it off.
const char* const fieldLabels[] = {"Name",     "Description (optional)", "Repository ID",
                                   "Filename", "Trigger Word",           "Default Scale"};

/// A label as wide as the widest field label, so the fields line up.
QLabel* fieldLabel(const QString& text) {
    // The new label's own font does the measuring, so each label arrives at the same width without
    // knowing the others. The extra 8 pixels keep the text off the edge.
    auto* label = new QLabel(text);
    int width = 0;
    for (const char* other : fieldLabels)
        width = std::max(width, label->fontMetrics().horizontalAdvance(QLatin1String(other)));
    label->setFixedWidth(width + 8);
    return label;
}

/// A labelled field; `message`, when given, sits under the field.
QLayout* fieldRow(const QString& label, QWidget* field, QLabel* message = nullptr) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->addWidget(fieldLabel(label), 0, 0);
    grid->addWidget(field, 0, 1);
    // The message goes into the second column, lining up with the field and not with its label.
    if (message) grid->addWidget(message, 1, 1);
    grid->setColumnStretch(1, 1);
    return grid;
}

// The explicit hide() matters: a child hidden this way stays hidden when the sheet is shown, until
// showMessage() makes it visible.
QLabel* validationMessage(const char* name) {
    auto* label = look::styledLabel({}, TextStyle::caption, SemanticColor::orange);
    label->setObjectName(QLatin1String(name));
    label->hide();
    return label;
}

// No message means empty text and a hidden label, so nothing from an earlier error is left behind.
void showMessage(QLabel& label, const std::optional<QString>& message) {
    label.setText(message.value_or(QString()));
    label.setVisible(message.has_value());
}

}  // namespace

// Moves two indexes inward and copies once at the end. For " ab" followed by a tab, begin stops at
// 1 and end at 3, which gives "ab". In a text of blanks alone begin meets end, and the result is
// empty.
QString LoRAEditSheet::trimmed(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedAway(text[begin])) ++begin;
    while (end > begin && isTrimmedAway(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// Turns an entry into what the form edits. isLocal is taken over once and no field changes it, so
// a sheet opened for an imported style treats it as one until it closes.
LoRAEditSheet::Fields LoRAEditSheet::Fields::of(const LoRAEntry& entry) {
    return {
        .name = QString::fromStdString(entry.name),
        .description = orEmpty(entry.description),
        .huggingFaceId = orEmpty(entry.huggingFaceId),
        .filename = QString::fromStdString(entry.filename),
        .triggerWord = orEmpty(entry.triggerWord),
        .defaultScale = static_cast<double>(entry.defaultScale),
        .isLocal = entry.isLocal(),
    };
}

// Needs exactly two parts around the slash: "user/repo" has two and passes, while "user/" has one
// and "a/b/c" has three, so both fail.
bool LoRAEditSheet::Fields::isValidHuggingFaceId() const {
    const QString id = trimmed(huggingFaceId);
    return !id.isEmpty() && id.split(QLatin1Char('/'), Qt::SkipEmptyParts).size() == 2;
}

// The ending is compared in lower case, so "Model.SafeTensors" passes as well.
bool LoRAEditSheet::Fields::isValidFilename() const {
    const QString file = trimmed(filename);
    return !file.isEmpty() && file.toLower().endsWith(QLatin1String(".safetensors"));
}

// An empty field gives no message although it is not valid: a fresh form shows no errors, and only
// the disabled Save button tells that something is missing.
std::optional<QString> LoRAEditSheet::Fields::huggingFaceIdValidationMessage() const {
    if (trimmed(huggingFaceId).isEmpty() || isValidHuggingFaceId()) return std::nullopt;
    return QStringLiteral("Format: username/repo-name");
}

// Follows the same rule as the repository message: silent while empty, shown once the text has the
// wrong ending.
std::optional<QString> LoRAEditSheet::Fields::filenameValidationMessage() const {
    if (trimmed(filename).isEmpty() || isValidFilename()) return std::nullopt;
    return QStringLiteral("Must end with .safetensors");
}

// An imported style needs only a name, since its repository and filename fields are hidden and the
// user could not correct them.
bool LoRAEditSheet::Fields::isValid() const {
    return !trimmed(name).isEmpty() && (isLocal || (isValidHuggingFaceId() && isValidFilename()));
}

// Builds the entry to save. A new style gets its id from the repository, so "User/My-Repo" becomes
// "user-my-repo"; an edited one keeps its id even when the repository changes, so it can still be
// matched to the stored style. The caller must have checked isValid() first, as nothing is checked
// here.
LoRAEntry LoRAEditSheet::Fields::entry(const std::optional<LoRAEntry>& editing) const {
    const QString repository = trimmed(huggingFaceId);
    // An edit keeps what the form does not show (category, tags, the weight path and
    // the local file with its hash and preview), so an imported style keeps its file.
    LoRAEntry entry =
        editing
            ? *editing
            : LoRAEntry{.id = QString(repository).replace(QLatin1Char('/'), QLatin1Char('-')).toLower().toStdString(),
                        .category = "artistic"};
    entry.name = trimmed(name).toStdString();
    // Clearing the field during an edit removes the old description, because the blank text
    // replaces it with an absent value.
    entry.description = presentText(trimmed(description));
    // For an edited local style the repository and filename stay as copied from the original.
    // Writing the repository back would turn an absent value into an empty string.
    if (!(editing && isLocal)) {
        entry.huggingFaceId = repository.toStdString();
        entry.filename = trimmed(filename).toStdString();
    }
    entry.defaultScale = static_cast<float>(defaultScale);
    entry.triggerWord = presentText(trimmed(triggerWord));
    return entry;
}

// With an entry the sheet edits it, without one it adds a new style. Both callbacks must be
// callable, as they are invoked without a check.
LoRAEditSheet::LoRAEditSheet(std::optional<LoRAEntry> lora, OnSave onSave, OnCancel onCancel, QWidget* parent)
    : QDialog(parent),
      lora_(std::move(lora)),
      onSave_(std::move(onSave)),
      onCancel_(std::move(onCancel)),
      nameField_(textField(QStringLiteral("e.g., Anime Style"))),
      descriptionField_(textField(QStringLiteral("Brief description of the style"))),
      huggingFaceIdField_(textField(QStringLiteral("e.g., username/repo-name"))),
      filenameField_(textField(QStringLiteral("e.g., model.safetensors"))),
      triggerWordField_(textField(QStringLiteral("Word to activate this style"))),
      scaleSlider_(new QSlider(Qt::Horizontal)),
      scaleValue_(new QLabel),
      huggingFaceIdMessage_(validationMessage("huggingFaceIdMessage")),
      filenameMessage_(validationMessage("filenameMessage")),
      localFile_(new ElidedLabel(Qt::ElideMiddle)),
      saveButton_(new QPushButton(QStringLiteral("Save"))) {
    const QString title = lora_ ? QStringLiteral("Edit LoRA") : QStringLiteral("Add LoRA");
    setWindowTitle(title);
    setFixedSize(450, 420);
    nameField_->setObjectName(QStringLiteral("name"));
    descriptionField_->setObjectName(QStringLiteral("description"));
    huggingFaceIdField_->setObjectName(QStringLiteral("huggingFaceId"));
    filenameField_->setObjectName(QStringLiteral("filename"));
    triggerWordField_->setObjectName(QStringLiteral("triggerWord"));

    // Header: Cancel, the title, Save.
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"));
    // Push buttons in a QDialog are auto-default, so Enter would press Cancel while it has the
    // focus. With this off, Enter goes to Save, the default button.
    cancelButton->setAutoDefault(false);
    look::setButtonStyle(*saveButton_, look::ButtonStyle::prominent);
    saveButton_->setDefault(true);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    header->addWidget(cancelButton);
    header->addStretch(1);
    header->addWidget(look::styledLabel(title, TextStyle::headline));
    header->addStretch(1);
    header->addWidget(saveButton_);

    auto* basics = new SettingsSection(QStringLiteral("Basic Info"));
    basics->addRow(fieldRow(QStringLiteral("Name"), nameField_));
    basics->addRow(fieldRow(QStringLiteral("Description (optional)"), descriptionField_));

    auto* hub = new SettingsSection(QStringLiteral("HuggingFace"));
    hub->addRow(fieldRow(QStringLiteral("Repository ID"), huggingFaceIdField_, huggingFaceIdMessage_));
    hub->addRow(fieldRow(QStringLiteral("Filename"), filenameField_, filenameMessage_));

    // An imported style's weights are its own file: shown, not edited.
    const bool local = lora_ && lora_->isLocal();
    // The path is read only for a local style, which relies on isLocal() meaning that localPath is
    // set.
    localFile_->setObjectName(QStringLiteral("localFile"));
    localFile_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path is cut in its middle to the sheet's width; the whole one is its tip.
    localFile_->setFullText(local ? QString::fromStdString(*lora_->localPath) : QString());
    localFile_->setToolTip(localFile_->fullText());
    auto* file = new SettingsSection(QStringLiteral("Imported from Your Computer"));
    file->addRow(fieldRow(QStringLiteral("Filename"), localFile_));
    // Just one of the two sections is shown. The hidden fields are still filled, but for a local
    // style neither isValid() nor entry() uses them.
    hub->setVisible(!local);
    file->setVisible(local);

    scaleSlider_->setRange(0, scaleTicks);
    scaleSlider_->setSingleStep(1);
    // One tick, as with the arrow keys; Qt's default of 10 would move the scale by a whole 1.0.
    scaleSlider_->setPageStep(1);
    scaleValue_->setObjectName(QStringLiteral("scaleValue"));
    scaleValue_->setFont(look::font(TextStyle::monospaced));
    scaleValue_->setFixedWidth(40);
    scaleValue_->setAlignment(Qt::AlignCenter);
    auto* scaleRow = new QHBoxLayout;
    scaleRow->addWidget(fieldLabel(QStringLiteral("Default Scale")));
    scaleRow->addWidget(scaleSlider_, 1);
    scaleRow->addWidget(scaleValue_);
    auto* optional = new SettingsSection(QStringLiteral("Optional Settings"));
    optional->addRow(fieldRow(QStringLiteral("Trigger Word"), triggerWordField_));
    optional->addRow(scaleRow);

    auto* form = new QWidget;
    auto* formColumn = settingsPageColumn(*form);
    formColumn->setContentsMargins(16, 10, 16, 12);
    formColumn->setSpacing(10);
    for (SettingsSection* section : {basics, hub, file, optional}) section->setRowSpacing(10);
    formColumn->addWidget(basics);
    formColumn->addWidget(hub);
    formColumn->addWidget(file);
    formColumn->addWidget(optional);
    formColumn->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(header);
    column->addWidget(divider());
    column->addWidget(form, 1);

    // An edit starts from the entry; a new style from empty fields and a scale of 1.0.
    if (lora_) fields_ = Fields::of(*lora_);
    // setText() does not emit textEdited, so filling the form leaves fields_ alone.
    nameField_->setText(fields_.name);
    descriptionField_->setText(fields_.description);
    huggingFaceIdField_->setText(fields_.huggingFaceId);
    filenameField_->setText(fields_.filename);
    triggerWordField_->setText(fields_.triggerWord);

    // Ties a text field to one member of fields_ through a member pointer. The text is stored just
    // as typed, and trimming waits until it is checked or saved, so a space typed between two
    // words is not lost.
    auto follow = [this](QLineEdit* field, QString Fields::*member) {
        connect(field, &QLineEdit::textEdited, this, [this, member](const QString& text) {
            fields_.*member = text;
            render();
        });
    };
    follow(nameField_, &Fields::name);
    follow(descriptionField_, &Fields::description);
    follow(huggingFaceIdField_, &Fields::huggingFaceId);
    follow(filenameField_, &Fields::filename);
    follow(triggerWordField_, &Fields::triggerWord);
    connect(scaleSlider_, &QSlider::valueChanged, this, [this](int ticks) {
        // Dividing by 10.0 keeps the fraction: tick 7 gives 0.7, where whole-number division would
        // give 0.
        fields_.defaultScale = ticks / 10.0;
        render();
    });
    connect(cancelButton, &QPushButton::clicked, this, [this] { onCancel_(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    // The first drawing comes once fields_ is filled, so the scale, the messages and Save match
    // the starting values before anything is typed.
    render();
    // Typing starts with the name, never on Cancel (whose Space would close the sheet).
    nameField_->setFocus(Qt::OtherFocusReason);
}

// Runs after each edit. It never writes to the text fields, so the cursor stays where the user is
// typing.
void LoRAEditSheet::render() {
    {
        // A stored scale outside the slider's range stays as it is until the slider moves.
        const QSignalBlocker blocker(scaleSlider_);
        // Rounding is needed because a float 0.7 becomes slightly less than 0.7 as a double;
        // cutting it off would give tick 6 and not 7. A stored 2.5 asks for tick 25 and the slider
        // stops at 20, while fields_ and the number beside it stay at 2.5.
        scaleSlider_->setValue(static_cast<int>(std::lround(fields_.defaultScale * 10)));
    }
    scaleValue_->setText(QString::asprintf("%.1f", fields_.defaultScale));
    showMessage(*huggingFaceIdMessage_, fields_.huggingFaceIdValidationMessage());
    showMessage(*filenameMessage_, fields_.filenameValidationMessage());
    saveButton_->setEnabled(fields_.isValid());
}

void LoRAEditSheet::save() {
    // The same test enables the button; repeating it here means onSave_ gets no invalid entry,
    // however save() is reached.
    if (!fields_.isValid()) return;
    onSave_(fields_.entry(lora_));
}

// QDialog calls this for Escape and when the window is closed. The base version is left out on
// purpose of the flow above: the dialog stays open until the cancel callback's owner closes it.
void LoRAEditSheet::reject() { onCancel_(); }

}  // namespace quorvane
