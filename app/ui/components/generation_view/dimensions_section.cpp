/*
 * Ties a preset menu and two number fields to the size held in the store. State reaches the
 * widgets through one observation and three bindings; the user's choices go back through the
 * preset binding and through commit, which sends a typed number and then reads the state to see
 * what became of it. When the two differ, the pair is kept for that side and showSizeNote puts it
 * into words, until showStateSize meets another size. Values are written to the menu and the
 * fields under signal blockers, so showing one is not taken for choosing it.
 */
#include "app/ui/components/generation_view/dimensions_section.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/features/generation/generation_request.h"
#include "app/ui/look/scroll_wheel.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/symbol_label.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

constexpr int sizeFieldWidth = 80;

/// Integers as the user's locale writes them, without grouping, as in labels.
QString sizeText(std::int64_t value) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<qlonglong>(value));
}

// Besides showing the number, setText clears the field's modified flag. commit relies on that: a
// field filled from here counts as untouched until the user types in it again.
void showSize(QLineEdit& field, std::int64_t value) {
    const QSignalBlocker blocker(&field);
    field.setText(sizeText(value));
}

}  // namespace

// The widgets, the custom row included, are built before the observation and the bindings, because
// the callbacks reach them through the member pointers.
DimensionsSection::DimensionsSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      presets_(new QComboBox) {
    presets_->setObjectName(QStringLiteral("sizePresetMenu"));
    presets_->setAccessibleName(QStringLiteral("Size"));
    for (DimensionPreset preset : DimensionPreset::allCases) {
        presets_->addItem(QString::fromStdString(preset.displayName()));
    }
    presets_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The menu sits in a scrolling form, where a wheel turn meant for the form could otherwise
    // change the size as the pointer passes over it.
    look::wheelOnlyWhenFocused(*presets_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(
        new look::SymbolLabel(QStringLiteral("aspectratio"), QStringLiteral("Size"), TextStyle::headline), 0,
        Qt::AlignLeft);
    layout->addWidget(presets_, 0, Qt::AlignLeft);
    // The full width, so the note under the fields wraps within the form.
    layout->addWidget(makeCustomRow());
    inpaintingNote_ = look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary);
    inpaintingNote_->setObjectName(QStringLiteral("inpaintingSizeNote"));
    inpaintingNote_->setWordWrap(true);
    inpaintingNote_->hide();
    layout->addWidget(inpaintingNote_);

    // Inpainting keeps the picture's size: the form's size is then not used, and says so.
    inpaintingSize_ = store_.observe(
        [](const State& state) { return inpaintingResultSize(state); },
        [this](const std::optional<QSize>& pictureSize) {
            // An empty optional leaves the controls usable. Whether the custom row is enabled is
            // decided here and whether it is visible in the preset binding below, so the two
            // callbacks do not undo each other.
            presets_->setEnabled(!pictureSize);
            customRow_->setEnabled(!pictureSize);
            inpaintingNote_->setVisible(pictureSize.has_value());
            if (pictureSize)
                inpaintingNote_->setText(QStringLiteral("Inpainting keeps the picture's size, %1 x %2.")
                                             .arg(sizeText(pictureSize->width()), sizeText(pictureSize->height())));
        });

    preset_ = store_.bind([](const State& state) { return state.selectedPreset; },
                          [this](DimensionPreset preset) {
                              const QSignalBlocker blocker(presets_);
                              // The preset's enum value serves as the menu index, and the
                              // activated handler turns an index back into a preset through
                              // allCases. Both agree only while the enum values count from 0 in
                              // the order of allCases, in which the items were added.
                              presets_->setCurrentIndex(static_cast<int>(DimensionPreset::Case(preset)));
                              customRow_->setVisible(preset == DimensionPreset::custom);
                          },
                          [](DimensionPreset preset) { return Action(GenerationFeature::PresetSelected{preset}); });
    connect(presets_, &QComboBox::activated, this,
            [this](int index) { preset_.set(DimensionPreset::allCases.at(static_cast<std::size_t>(index))); });

    widthBinding_ = store_.bind([](const State& state) { return state.width; },
                                [this](std::int64_t width) { showStateSize(*width_, width, widthAdjustment_); },
                                [](std::int64_t width) { return Action(GenerationFeature::WidthChanged{width}); });
    heightBinding_ = store_.bind([](const State& state) { return state.height; },
                                 [this](std::int64_t height) { showStateSize(*height_, height, heightAdjustment_); },
                                 [](std::int64_t height) { return Action(GenerationFeature::HeightChanged{height}); });
    // editingFinished comes on Return and can come again when the focus leaves. The first commit
    // leaves the field unmodified, so the second sends nothing.
    connect(width_, &QLineEdit::editingFinished, this, [this] { commit(width_, widthBinding_, &State::width); });
    connect(height_, &QLineEdit::editingFinished, this, [this] { commit(height_, heightBinding_, &State::height); });
}

// The fields are deleted later, by QWidget's destructor; a field that loses the
// focus then (its window closing) finishes editing, and must not reach this
// section's members, which are gone by that time.
DimensionsSection::~DimensionsSection() {
    for (QLineEdit* field : {width_, height_}) {
        // The null signal and null slot match every connection from the field to this section.
        disconnect(field, nullptr, this, nullptr);
        field->removeEventFilter(this);
    }
}

QWidget* DimensionsSection::makeCustomRow() {
    width_ = makeSizeField(QStringLiteral("Width"));
    height_ = makeSizeField(QStringLiteral("Height"));
    auto column = [](const QString& title, QLineEdit* field) {
        auto* stack = new QVBoxLayout;
        stack->setSpacing(4);
        stack->addWidget(look::styledLabel(title, TextStyle::caption, SemanticColor::secondary));
        stack->addWidget(field);
        return stack;
    };
    customRow_ = new QWidget;
    customRow_->setObjectName(QStringLiteral("customSizeRow"));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addLayout(column(QStringLiteral("Width"), width_));
    row->addWidget(look::styledLabel(QStringLiteral("x"), TextStyle::body, SemanticColor::secondary), 0,
                   Qt::AlignBottom);
    row->addLayout(column(QStringLiteral("Height"), height_));
    row->addStretch(1);
    sizeNote_ = look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary);
    sizeNote_->setObjectName(QStringLiteral("sizeNote"));
    sizeNote_->setWordWrap(true);
    auto* rowAndNote = new QVBoxLayout(customRow_);
    rowAndNote->setContentsMargins(0, 0, 0, 0);
    rowAndNote->setSpacing(4);
    rowAndNote->addLayout(row);
    rowAndNote->addWidget(sizeNote_);
    // Neither side has an adjustment yet, so this writes the plain range.
    showSizeNote();
    return customRow_;
}

QLineEdit* DimensionsSection::makeSizeField(const QString& title) {
    auto* field = new QLineEdit;
    field->setAccessibleName(title);
    field->setFixedWidth(sizeFieldWidth);
    // Only whole numbers can be typed; a field left with anything else commits nothing.
    field->setValidator(new QIntValidator(field));
    // Lets eventFilter see the focus leave. editingFinished would not be enough, as the field does
    // not emit it for text its validator does not accept.
    field->installEventFilter(this);
    return field;
}

bool DimensionsSection::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut && (watched == width_ || watched == height_)) {
        auto* field = static_cast<QLineEdit*>(watched);
        // The filter runs before the field handles the focus loss itself. Empty text or a lone
        // minus sign is not acceptable input and is replaced by the state's number here;
        // acceptable text is left for commit.
        if (!field->hasAcceptableInput())
            showSize(*field, field == width_ ? store_.state()->width : store_.state()->height);
    }
    return QWidget::eventFilter(watched, event);
}

// The binding and the member pointer must belong to the same side as the field: one sends its
// number, the other reads back what the state holds for it.
void DimensionsSection::commit(QLineEdit* field, kit::store::Binding<std::int64_t>& binding,
                               std::int64_t State::*shown) {
    // Only what the user typed is sent: pressing Return on an untouched field sends nothing.
    bool ok = false;
    // This is the default locale that sizeText also writes with, so a number shown in the field
    // reads back as itself. Empty text leaves ok false.
    const qlonglong value = QLocale().toLongLong(field->text(), &ok);
    if (ok && field->isModified()) {
        binding.set(value);
        // Reading the state straight after the send counts on the store having applied the action
        // by then.
        const std::int64_t kept = store_.state()->*shown;
        // The reducer keeps a size within what can be made; the user is told, not left to find out.
        Adjustment& adjustment = field == width_ ? widthAdjustment_ : heightAdjustment_;
        // If 3000 was typed and the state now holds 2048, the pair is (3000, 2048); if 1000 was
        // typed and kept, an earlier pair for this side is cleared. It is written after the send,
        // so it replaces whatever showStateSize may have left there meanwhile.
        adjustment = kept != value ? Adjustment(std::pair(std::int64_t(value), kept)) : std::nullopt;
        showSizeNote();
    }
    // The reducer may have changed the value, or left the state as it was.
    showSize(*field, store_.state()->*shown);
}

void DimensionsSection::showStateSize(QLineEdit& field, std::int64_t value, Adjustment& adjustment) {
    showSize(field, value);
    // With (3000, 2048) stored, a state value of 2048 leaves the note standing, since it still
    // explains the number in the field; a preset that brings 1024 clears it.
    if (adjustment && adjustment->second != value) {
        adjustment.reset();
        showSizeNote();
    }
}

void DimensionsSection::showSizeNote() {
    QStringList changes;
    // Width comes before height, and with both sides changed the two sentences stand one after the
    // other in a single note.
    for (const Adjustment& adjustment : {widthAdjustment_, heightAdjustment_}) {
        if (adjustment) {
            changes << QStringLiteral("%1 is outside 64 to 2048 pixels, so %2 is used.")
                           .arg(sizeText(adjustment->first), sizeText(adjustment->second));
        }
    }
    // The limits 64 and 2048 are spelled out in this text and in the one above, not taken from the
    // reducer, so a change of its range needs both texts changed as well.
    sizeNote_->setText(changes.isEmpty() ? QStringLiteral("From 64 to 2048 pixels") : changes.join(u' '));
    look::setTextColor(*sizeNote_, changes.isEmpty() ? SemanticColor::secondary : SemanticColor::orange);
}

}  // namespace quorvane
