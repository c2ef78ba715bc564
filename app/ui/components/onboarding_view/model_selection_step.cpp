/*
 * Builds the page on which the user picks one of two models, with notes on memory and storage
 * below the cards. A click on a card only reports its variant through onSelect; the highlight
 * moves when setSelectedModel is called, so whoever handles the choice must call it. The
 * constructor puts the content into a scrolling area and ends by applying a default model and
 * folder through the same setters that callers use later.
 */
#include "app/ui/components/onboarding_view/model_selection_step.h"

#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/ui/components/onboarding_view/model_option_card.h"
#include "app/ui/look/centered_row.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/scroll_page.h"
#include "app/ui/look/styled_label.h"
#include "core/utils/system_info.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

namespace {

constexpr int noteSymbolSize = 13;
// The storage note's column is at most 400 wide; its text has the rest beside the symbol.
constexpr int storageNoteWidth = 370;

/// A caption-sized note: a secondary symbol beside a secondary caption.
QHBoxLayout* noteRow(const QString& symbol, QLabel* text) {
    auto* icon = new QLabel;
    look::setSymbol(*icon, symbol, noteSymbolSize, SemanticColor::secondary);
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    row->addWidget(icon);
    row->addWidget(text);
    return row;
}

}  // namespace

// The cards and the two note labels are members because the setters update them later; the other
// widgets are fixed and need no pointer.
ModelSelectionStep::ModelSelectionStep(std::function<void(ModelVariant)> onSelect, QWidget* parent)
    : QWidget(parent),
      quantizedCard_(
          new ModelOptionCard({QStringLiteral("8-bit Model"), QStringLiteral("Recommended"),
                               QStringLiteral("Faster generation, works great on most computers"),
                               QStringLiteral("~12 GB download")},
                              QStringLiteral("bolt.fill"))),
      fullCard_(new ModelOptionCard(
          {QStringLiteral("Full Model"), QStringLiteral("Higher Quality"),
           QStringLiteral("Slightly better results, needs more memory"), QStringLiteral("~31 GB download")},
          QStringLiteral("sparkles"))),
      memoryNote_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary)),
      storageNote_(look::styledLabel(QString(), TextStyle::caption, SemanticColor::secondary)) {
    // The names let the notes be found with findChild, as the class's labels are otherwise alike.
    memoryNote_->setObjectName(QStringLiteral("memoryNote"));
    storageNote_->setObjectName(QStringLiteral("storageNote"));
    // Each connection keeps its own copy of onSelect, so the caller's function object need not
    // outlive the constructor. It is called unchecked and must not be empty.
    connect(quantizedCard_, &QAbstractButton::clicked, this, [onSelect] { onSelect(ModelVariant::quantized8bit); });
    connect(fullCard_, &QAbstractButton::clicked, this, [onSelect] { onSelect(ModelVariant::full); });

    auto* symbol = new QLabel;
    look::setSymbol(*symbol, QStringLiteral("cpu"), 56, SemanticColor::accent);
    auto* title = look::styledLabel(QStringLiteral("Choose Your Model"), TextStyle::title, QFont::DemiBold);
    auto* description =
        look::styledLabel(QStringLiteral("Select which AI model to use. You can change this later in settings."),
                          TextStyle::body, SemanticColor::secondary);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);

    // Wrapped in a widget of its own so that centeredRow can limit both cards to one shared width.
    auto* cards = new QWidget;
    auto* cardColumn = new QVBoxLayout(cards);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(10);
    cardColumn->addWidget(quantizedCard_);
    cardColumn->addWidget(fullCard_);

    // The folder line and the removal hint share this widget, so they are centred as one block and
    // stay aligned to each other.
    auto* storage = new QWidget;
    auto* storageColumn = new QVBoxLayout(storage);
    storageColumn->setContentsMargins(0, 0, 0, 20);
    storageColumn->setSpacing(4);
    storageColumn->addLayout(noteRow(QStringLiteral("folder"), storageNote_));
    auto* removal = look::styledLabel(QStringLiteral("You can remove them later in Settings → Storage"),
                                      TextStyle::caption, SemanticColor::secondary);
    removal->setContentsMargins(20, 0, 0, 0);
    storageColumn->addWidget(removal);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(16);
    column->addSpacing(20);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addLayout(look::centeredRow(description, 400));
    column->addLayout(look::centeredRow(cards, 450));
    QHBoxLayout* memoryRow = noteRow(QStringLiteral("info.circle"), memoryNote_);
    column->addLayout(memoryRow);
    // The row must already be in the column: QLayout::setAlignment looks the item up and does
    // nothing if it is not found.
    column->setAlignment(memoryRow, Qt::AlignHCenter);
    column->addLayout(look::centeredRow(storage, 400));
    column->addStretch(1);

    // Every stop on the page shows its focus; the scrolling area is none.
    look::setScrollingContent(*this, content, look::ScrollFocus::controlsOnly);

    // Only marks the card; onSelect is not called for this default, so the owner hears of a choice
    // only after a click.
    setSelectedModel(ModelVariant::quantized8bit);
    setModelFolder(QDir::homePath() + QStringLiteral("/.cache/huggingface/hub"));
}

// Both cards are set on each call, so choosing one clears the other. Calling it with the current
// model is harmless, because setSelected ignores an unchanged state.
void ModelSelectionStep::setSelectedModel(ModelVariant model) {
    quantizedCard_->setSelected(model == ModelVariant::quantized8bit);
    fullCard_->setSelected(model == ModelVariant::full);
}

// The note has no text until this is called; the constructor sets a default for the model and the
// folder but not for the memory.
void ModelSelectionStep::setPhysicalMemory(std::uint64_t physicalMemory) {
    memoryNote_->setText(QStringLiteral("Your computer has ") +
                         QString::number(SystemInfo::totalRAMGB(physicalMemory)) + QStringLiteral(" GB RAM"));
}

// Shortens the path for display in two steps, first the home folder to "~", then the middle of the
// text if it is still too wide.
void ModelSelectionStep::setModelFolder(const QString& folder) {
    const QString home = QDir::homePath();
    QString shown = folder;
    // The slash in the test keeps sibling folders apart. With home at /home/u, "/home/u/models"
    // becomes "~/models" and "/home/u" becomes "~", but "/home/user2/models" stays whole.
    if (shown == home || shown.startsWith(home + QLatin1Char('/'))) shown = QLatin1Char('~') + shown.mid(home.size());
    const QString text = QStringLiteral("Models are stored in ") + shown;
    // A long path keeps both its ends; the whole of it is in the tooltip.
    storageNote_->setText(storageNote_->fontMetrics().elidedText(text, Qt::ElideMiddle, storageNoteWidth));
    // Takes the folder as it was passed in, with neither the "~" nor the cut.
    storageNote_->setToolTip(folder);
}

}  // namespace quorvane
