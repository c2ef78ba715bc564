#pragma once
// The style editor: adds a style that lives in a model-hub repository, or edits a
// catalogue entry. It checks the repository id and the file name as they are
// typed and hands the finished entry to `onSave`; an imported style shows its file
// instead of the repository fields. It never closes itself (its
// host closes it when the settings say so). Esc, the window's close and "Cancel"
// all call `onCancel`; Return saves while the form is valid.

#include <functional>
#include <optional>
#include <string>

#include <QDialog>
#include <QString>

#include "core/models/lora_entry.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace quorvane {

class ElidedLabel;

class LoRAEditSheet : public QDialog {
    Q_OBJECT
public:
    /// The editor's fields and what follows from them.
    struct Fields {
        QString name{};
        QString description{};
        QString huggingFaceId{};
        QString filename{};
        QString triggerWord{};
        double defaultScale = 1.0;
        /// An imported style: its weights are a file on this computer, so it has no
        /// repository id or file name to check, and keeps its own.
        bool isLocal = false;

        /// The fields of an entry being edited (absent texts empty, the scale as stored).
        static Fields of(const LoRAEntry& entry);

        /// Two non-empty pieces around "/" once trimmed (empty pieces do not count).
        bool isValidHuggingFaceId() const;
        /// Not empty once trimmed, and ending in ".safetensors" in any letter case.
        bool isValidFilename() const;
        /// "Format: username/repo-name" for a typed id that fails; nothing for an empty one.
        std::optional<QString> huggingFaceIdValidationMessage() const;
        /// "Must end with .safetensors" for a typed name that fails; nothing for an empty one.
        std::optional<QString> filenameValidationMessage() const;
        /// A name, and for a hub style a valid repository id and a valid file name.
        bool isValid() const;

        /// The entry to save: a new style when `editing` is absent (its id made from the
        /// repository id), else the edited entry with the form's six fields (four for an
        /// imported style, which keeps its repository id and file name).
        LoRAEntry entry(const std::optional<LoRAEntry>& editing) const;
    };

    /// Without spaces, tabs or other space separators at either end; line breaks stay.
    static QString trimmed(const QString& text);

    using OnSave = std::function<void(const LoRAEntry&)>;
    using OnCancel = std::function<void()>;

    /// `lora` absent: a new style; present: the entry to edit.
    LoRAEditSheet(std::optional<LoRAEntry> lora, OnSave onSave, OnCancel onCancel, QWidget* parent = nullptr);

    const Fields& fields() const { return fields_; }
    const std::optional<LoRAEntry>& lora() const { return lora_; }

    /// Builds the entry and hands it to `onSave` once.
    void save();

    /// Esc and the window's close: `onCancel`, nothing else.
    void reject() override;

private:
    void render();

    std::optional<LoRAEntry> lora_;
    OnSave onSave_;
    OnCancel onCancel_;
    Fields fields_;

    QLineEdit* nameField_;
    QLineEdit* descriptionField_;
    QLineEdit* huggingFaceIdField_;
    QLineEdit* filenameField_;
    QLineEdit* triggerWordField_;
    QSlider* scaleSlider_;
    QLabel* scaleValue_;
    QLabel* huggingFaceIdMessage_;
    QLabel* filenameMessage_;
    ElidedLabel* localFile_;
    QPushButton* saveButton_;
};

}  // namespace quorvane
