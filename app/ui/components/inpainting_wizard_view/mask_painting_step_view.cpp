/*
 * Builds the mask painting page and connects it to the store. The constructor makes the controls,
 * lays them out in one column and then sets up the bindings and observations that tie them to the
 * wizard's state. State reaches the widgets through the callbacks given to bind and observe, while
 * clicks, slider moves and finished strokes leave as actions. The click handlers change no widget
 * themselves, so what a button shows depends on the state that follows its action. Both halves of
 * the tool picker's wiring rely on the order of the tools in allCases.
 */
#include "app/ui/components/inpainting_wizard_view/mask_painting_step_view.h"

#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/mask_painting_canvas.h"
#include "app/ui/components/inpainting_wizard_view/step_header.h"
#include "app/ui/look/divider.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/scroll_wheel.h"
#include "app/ui/look/segmented_control.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using Feature = InpaintingWizardFeature;

namespace {

// The side margin that the tool bar, the canvas row and the hint each set for themselves, because
// the page's column has none.
constexpr int horizontalPadding = 16;
// Limits of the slider in mask pixels; a size in the state may lie outside them, and nothing here
// clamps it.
constexpr double minimumBrushSize = 5;
constexpr double maximumBrushSize = 200;

QFrame* toolbarDivider() {
    QFrame* line = look::divider(Qt::Vertical);
    line->setFixedHeight(24);
    return line;
}

// The symbol is sized by the ascent of the font of `style`, so it stands about as tall as the
// capitals of text in that style beside it.
QLabel* symbolLabel(const QString& name, look::TextStyle style, look::SemanticColor tint) {
    auto* label = new QLabel;
    look::setSymbol(*label, name, QFontMetrics(look::font(style)).ascent(), tint);
    return label;
}

QPushButton* textButton(const QString& text, const QString& toolTip) {
    auto* button = new QPushButton(text);
    look::setButtonStyle(*button, look::ButtonStyle::bordered);
    button->setToolTip(toolTip);
    button->setStyleSheet(QStringLiteral("padding-left: 10px; padding-right: 10px;"));
    return button;
}

QPushButton* iconButton(const QString& symbol, const QString& toolTip) {
    auto* button = new QPushButton(look::icon(symbol), QString());
    button->setToolTip(toolTip);
    button->setStyleSheet(QStringLiteral("padding-left: 7px; padding-right: 7px;"));  // square around the icon
    return button;
}

// Every tool other than the brush gets the eraser symbol, so a further tool would need its own
// case here.
QString toolSymbol(Feature::MaskTool tool) {
    return tool == Feature::MaskTool::brush ? QStringLiteral("paintbrush.pointed.fill") : QStringLiteral("eraser.fill");
}

look::SegmentedControl* makeToolPicker() {
    QStringList titles;
    QList<QIcon> icons;
    // Segment i stands for allCases[i]. The activated handler turns an index back into a tool by
    // the same order, and the state callback selects 0 for the brush and 1 otherwise, so the brush
    // has to stay first.
    for (Feature::MaskTool tool : Feature::MaskTool::allCases) {
        titles << QString::fromStdString(tool.rawValue());
        icons << look::icon(toolSymbol(tool));
    }
    return new look::SegmentedControl(titles, icons, look::SegmentedControl::Style::raised);
}

}  // namespace

// Most widgets are created without a parent. Putting their layouts on this page, on toolbarRow and
// on canvasFrame_ gives them one, and Qt then deletes them with the page. The canvas callback
// captures the mask by value because the queued call runs after the callback's reference has
// ended.
MaskPaintingStepView::MaskPaintingStepView(Store store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      toolPicker_(makeToolPicker()),
      brushSlider_(new QSlider(Qt::Horizontal)),
      brushSizeLabel_(look::styledLabel(QString(), look::TextStyle::caption, look::SemanticColor::secondary)),
      undo_(iconButton(QStringLiteral("arrow.uturn.backward"), QStringLiteral("Undo"))),
      redo_(iconButton(QStringLiteral("arrow.uturn.forward"), QStringLiteral("Redo"))),
      clear_(textButton(QStringLiteral("Clear"), QStringLiteral("Clear all mask"))),
      invert_(textButton(QStringLiteral("Invert"), QStringLiteral("Invert mask colors"))),
      loupe_(iconButton(QStringLiteral("magnifyingglass.circle"),
                        QStringLiteral("Toggle magnifying glass (helps with precise painting)"))),
      canvasFrame_(new QWidget),
      canvas_(new MaskPaintingCanvas([this](const QImage& mask) {
          // After the canvas has finished handling the release, and never once this page is gone.
          QMetaObject::invokeMethod(
              this, [this, mask] { store_.send(Feature::MaskStrokeCompleted{SendableCGImage(mask)}); },
              Qt::QueuedConnection);
      })) {
    // The tool bar.
    toolPicker_->setAccessibleName(QStringLiteral("Tool"));
    toolPicker_->setFixedWidth(180);

    // The slider holds whole numbers, so sizes are multiplied by sliderSteps: 5 to 200 pixels
    // become 500 to 20000.
    brushSlider_->setRange(static_cast<int>(minimumBrushSize * sliderSteps),
                           static_cast<int>(maximumBrushSize * sliderSteps));
    // An arrow key changes the brush by one pixel and a page step by ten, although dragging can
    // stop at hundredths.
    brushSlider_->setSingleStep(sliderSteps);
    brushSlider_->setPageStep(10 * sliderSteps);
    brushSlider_->setFixedWidth(120);
    look::wheelOnlyWhenFocused(*brushSlider_);
    // A fixed width keeps the rest of the bar still while the text changes between 5px and 200px.
    brushSizeLabel_->setFixedWidth(40);
    auto* brushGroup = new QHBoxLayout;
    brushGroup->setSpacing(8);
    brushGroup->addWidget(symbolLabel(QStringLiteral("circle"), look::TextStyle::caption2, look::SemanticColor::red));
    brushGroup->addWidget(brushSlider_);
    brushGroup->addWidget(symbolLabel(QStringLiteral("circle.fill"), look::TextStyle::body, look::SemanticColor::red));
    brushGroup->addWidget(brushSizeLabel_);

    // A button's shortcut works only while the button is enabled, so the history observation below
    // switches the keys together with the buttons. On macOS Qt maps CTRL to the Command key.
    undo_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    redo_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    look::setButtonStyle(*loupe_, look::ButtonStyle::bordered);
    // A click on these buttons leaves the keyboard focus where it was; they can still be reached
    // with Tab.
    for (QPushButton* button : {undo_, redo_, clear_, invert_, loupe_}) button->setFocusPolicy(Qt::TabFocus);

    auto* toolbarRow = new QWidget;
    auto* toolbar = new QHBoxLayout(toolbarRow);
    toolbar->setContentsMargins(horizontalPadding, 0, horizontalPadding, 0);
    // Tighter than a roomier font would need, so that the whole bar fits the sheet's smallest width.
    toolbar->setSpacing(12);
    toolbar->addWidget(toolPicker_);
    toolbar->addWidget(toolbarDivider());
    toolbar->addLayout(brushGroup);
    toolbar->addWidget(toolbarDivider());
    toolbar->addWidget(undo_);
    toolbar->addWidget(redo_);
    toolbar->addWidget(toolbarDivider());
    toolbar->addWidget(clear_);
    toolbar->addWidget(invert_);
    toolbar->addWidget(toolbarDivider());
    toolbar->addWidget(loupe_);

    // The canvas, only while there is a picture.
    canvas_->setMinimumSize(320, 240);
    // The frame carries the canvas together with its side margins, so hiding the frame takes both
    // out of the column.
    auto* canvasRow = new QHBoxLayout(canvasFrame_);
    canvasRow->setContentsMargins(horizontalPadding, 0, horizontalPadding, 0);
    canvasRow->addWidget(canvas_);
    canvasFrame_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* hint = new QHBoxLayout;
    hint->setContentsMargins(horizontalPadding, 0, horizontalPadding, 8);
    hint->setSpacing(6);
    hint->addStretch(1);
    hint->addWidget(
        symbolLabel(QStringLiteral("lightbulb.fill"), look::TextStyle::caption, look::SemanticColor::yellow));
    hint->addWidget(look::styledLabel(
        QStringLiteral("Paint over the areas you want to regenerate. Red areas will be replaced with new content."),
        look::TextStyle::caption, look::SemanticColor::secondary));
    hint->addStretch(1);

    // Without the canvas the two stretches centre the rest; with it the canvas takes the space.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 16, 0, 0);
    column->setSpacing(12);
    column->addStretch(0);
    column->addWidget(new StepHeader(Feature::WizardStep::paintMask, 4));
    column->addWidget(toolbarRow, 0, Qt::AlignHCenter);
    column->addWidget(canvasFrame_, 1);
    column->addLayout(hint);
    column->addStretch(0);

    // Controls follow the state; what the user does goes to the store.
    toolBinding_ = store_.bind(
        [](const Feature::State& s) { return s.currentTool; },
        [this](Feature::MaskTool tool) { toolPicker_->setSelectedIndex(tool == Feature::MaskTool::brush ? 0 : 1); },
        [](Feature::MaskTool tool) { return Feature::ToolSelected{tool}; });
    // Sends the chosen tool through the binding, looked up by the order in which makeToolPicker
    // added the segments.
    connect(toolPicker_, &look::SegmentedControl::activated, this,
            [this](int index) { toolBinding_.set(Feature::MaskTool::allCases.at(static_cast<std::size_t>(index))); });

    brushBinding_ =
        store_.bind([](const Feature::State& s) { return s.brushSize; },
                    [this](double size) {
                        // setValue would otherwise emit valueChanged and send the rounded or
                        // clamped value back as if the user had moved the slider. A size of 12.347
                        // sets the slider to 1235, which would come back as 12.35; a size of 250
                        // would come back as 200.
                        const QSignalBlocker blocker(brushSlider_);
                        brushSlider_->setValue(static_cast<int>(std::lround(size * sliderSteps)));
                        // The fraction is cut off, not rounded, so 49.99 reads 49px. The text uses
                        // the size from the state, so it is right even where the slider had to
                        // clamp.
                        brushSizeLabel_->setText(QStringLiteral("%1px").arg(static_cast<long long>(std::trunc(size))));
                    },
                    [](double size) { return Feature::BrushSizeChanged{size}; });
    // Reached only by changes the user makes, since updates from the state are blocked above. A
    // slider value of 1250 is sent as 12.5 pixels.
    connect(brushSlider_, &QSlider::valueChanged, this,
            [this](int value) { brushBinding_.set(static_cast<double>(value) / sliderSteps); });

    // Only whether each stack holds anything matters here, so the stacks themselves are not handed
    // to the callback.
    historyObservation_ =
        store_.observe([](const Feature::State& s) { return std::pair(!s.undoStack.empty(), !s.redoStack.empty()); },
                       [this](std::pair<bool, bool> available) {
                           undo_->setEnabled(available.first);
                           redo_->setEnabled(available.second);
                       });
    connect(undo_, &QPushButton::clicked, this, [this] { store_.send(Feature::UndoTapped{}); });
    connect(redo_, &QPushButton::clicked, this, [this] { store_.send(Feature::RedoTapped{}); });
    connect(clear_, &QPushButton::clicked, this, [this] { store_.send(Feature::ClearMaskTapped{}); });
    connect(invert_, &QPushButton::clicked, this, [this] { store_.send(Feature::InvertMaskTapped{}); });

    loupeObservation_ = store_.observe(
        [](const Feature::State& s) { return s.isLoupeEnabled; },
        [this](bool enabled) {
            // The icon follows the state and not the click, so it is also right when the loupe is
            // switched from elsewhere.
            loupe_->setIcon(enabled
                                ? look::icon(QStringLiteral("magnifyingglass.circle.fill"), look::SemanticColor::accent)
                                : look::icon(QStringLiteral("magnifyingglass.circle"), look::SemanticColor::primary));
            // Records the name of the symbol now shown; it has to change together with the icon
            // above.
            loupe_->setProperty(look::symbolNameProperty, enabled ? QStringLiteral("magnifyingglass.circle.fill")
                                                                  : QStringLiteral("magnifyingglass.circle"));
        });
    connect(loupe_, &QPushButton::clicked, this, [this] { store_.send(Feature::ToggleLoupe{}); });

    canvasObservation_ = store_.observe(
        [](const Feature::State& s) {
            // Everything the canvas shows travels as one tuple. Its order must match the names
            // unpacked in the callback: swapping the brush size and the magnification would still
            // compile.
            return std::tuple(s.sourceImage, s.sourceImageCG, s.maskImageCG, s.brushSize, s.currentTool,
                              s.isLoupeEnabled, s.loupeMagnification);
        },
        [this](const auto& shown) {
            const auto& [source, prepared, mask, brushSize, tool, loupeEnabled, magnification] = shown;
            // Without a source picture the whole frame disappears and the header, tool bar and
            // hint remain.
            canvasFrame_->setVisible(source.has_value());
            // An absent image is passed on as a null one, so the canvas drops what it showed
            // before. The same holds for the prepared source and the mask.
            canvas_->setSourceImage(source ? source->image() : QImage());
            canvas_->setSourceImageCG(prepared ? prepared->image() : QImage());
            canvas_->setMaskImage(mask ? mask->image() : QImage());
            canvas_->setBrushSize(brushSize);
            canvas_->setCurrentTool(tool);
            canvas_->setLoupeEnabled(loupeEnabled);
            canvas_->setLoupeMagnification(magnification);
        });
}

}  // namespace quorvane
