/*
 * Shows the seed from the state in a line edit and sends changes back as actions. Typed text
 * passes the validator, then sets the binding, which sends SeedChanged. The dice button sends
 * RandomizeSeed and leaves the field alone; a new seed arrives there through the same binding.
 */
#include "app/ui/components/generation_view/seed_section.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QValidator>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/look/icons.h"

namespace quorvane {

using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

/// Lets only a seed be typed or pasted: digits of a number that fits in 64
/// unsigned bits, or nothing (random).
class SeedValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Never answers Intermediate, so a keystroke that makes the text unacceptable is refused at
    // once. Inside this class State means QValidator::State, which is why the feature's own State
    // is written out in full.
    State validate(QString& input, int&) const override {
        return GenerationFeature::State::isSeedText(input.toStdString()) ? Acceptable : Invalid;
    }
};

}  // namespace

SeedSection::SeedSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      title_(new SectionTitleRow(
          QStringLiteral("Seed"),
          QStringLiteral(
              "Use the same seed number to recreate the exact same image. Leave empty for random results."))),
      field_(new QLineEdit),
      dice_(new QPushButton) {
    field_->setObjectName(QStringLiteral("seedField"));
    field_->setPlaceholderText(QStringLiteral("Random"));
    field_->setAccessibleName(QStringLiteral("Seed"));
    field_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The field is the validator's parent and deletes it.
    field_->setValidator(new SeedValidator(field_));

    dice_->setObjectName(QStringLiteral("diceButton"));
    dice_->setIcon(look::icon(QStringLiteral("dice")));
    dice_->setToolTip(QStringLiteral("Generate random seed"));
    dice_->setAccessibleName(QStringLiteral("Generate random seed"));
    connect(dice_, &QPushButton::clicked, this, [this] { store_.send(Action(GenerationFeature::RandomizeSeed{})); });

    auto* fieldRow = new QHBoxLayout;
    fieldRow->addWidget(field_, 1);
    fieldRow->addWidget(dice_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(title_);
    layout->addLayout(fieldRow);

    // Made after the field exists, because the second function writes to it. The three functions
    // read the seed from the state, show it, and turn an edited value into an action.
    seed_ = store_.bind([](const State& state) { return state.seed; },
                        [this](const std::string& seed) {
                            // Re-setting the text the user just typed would move the cursor.
                            const QString shown = QString::fromStdString(seed);
                            if (field_->text() == shown) return;
                            // Keeps a seed that comes from the state from being announced as a
                            // change of the field.
                            const QSignalBlocker blocker(field_);
                            field_->setText(shown);
                        },
                        [](const std::string& seed) { return Action(GenerationFeature::SeedChanged{seed}); });
    // textEdited fires for the user's edits and not for setText, so a seed shown from the state is
    // not sent back.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& edited) { seed_.set(edited.toStdString()); });
}

}  // namespace quorvane
