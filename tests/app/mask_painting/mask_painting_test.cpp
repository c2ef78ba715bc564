// The mask painting canvas and the mask painting step, driven offscreen with
// synthetic mouse and key events; screenshots under <build>/screenshots/mask_painting.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "app/ui/components/inpainting_wizard_view/inpainting_wizard_view.h"
#include "app/ui/components/inpainting_wizard_view/mask_painting_canvas.h"
#include "app/ui/components/inpainting_wizard_view/mask_painting_step_view.h"
#include "app/ui/components/inpainting_wizard_view/mask_stroke.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/segmented_control.h"
#include "tests/app/support/dark_look.h"
#include "tests/app/support/fake_view_store.h"
#include "tests/app/support/sample_picture.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using Wizard = InpaintingWizardFeature;
using State = Wizard::State;
using Action = Wizard::Action;
using Tool = Wizard::MaskTool;
using Store = test::FakeViewStore<State, Action>;

const QString area = QStringLiteral("mask_painting");

// Fills a single-channel mask with one gray level. Format_Grayscale8 keeps one byte per pixel,
// which is what gray() and grayValues() read.
QImage filledMask(QSize size, uchar value) {
    QImage mask(size, QImage::Format_Grayscale8);
    mask.fill(value);
    return mask;
}

// Gathers the distinct gray levels of a mask. It reads width() bytes per row and not
// bytesPerLine(), because QImage pads each row to a multiple of four bytes and a padding byte
// would count as a level. Comparing the result with {0, 255} shows that no soft, antialiased edge
// got in.
std::set<int> grayValues(const QImage& mask) {
    std::set<int> values;
    for (int y = 0; y < mask.height(); ++y) {
        const uchar* row = mask.constScanLine(y);
        values.insert(row, row + mask.width());
    }
    return values;
}

// Uses x as a byte offset, so the mask must be 8 bits per pixel. Nothing checks the range: callers
// keep x and y inside the mask.
int gray(const QImage& mask, int x, int y) { return mask.constScanLine(y)[x]; }

/// A canvas 440 x 300 + 40: a 400 x 300 picture fills it less the 20-point inset,
/// so a mask pixel (x, y) lies under the view point (x + 20, y + 20).
class CanvasTest : public ::testing::Test {
protected:
    // The canvas hands each finished mask to this callback, so a test judges a stroke by what
    // lands in masks, and an ignored press by masks staying empty.
    CanvasTest() : canvas([this](const QImage& mask) { masks.push_back(mask); }) {
        canvas.resize(440, 340);
        canvas.setSourceImage(test::landscape({400, 300}));
        // The first setter gives the picture on show, this one the prepared picture whose size the
        // masks take. Here the two are equal, so one mask pixel is one view point;
        // ALargeLoadedPictureGivesMasksOfThePreparedSize sets them apart.
        canvas.setSourceImageCG(test::landscape({400, 300}));
        canvas.show();
    }

    static QPoint at(int x, int y) { return {x + 20, y + 20}; }

    // Press and release at one point with no move between, so the stroke has a single position and
    // must still leave a dot.
    void click(QPoint point) {
        QTest::mousePress(&canvas, Qt::LeftButton, {}, point);
        QTest::mouseRelease(&canvas, Qt::LeftButton, {}, point);
    }

    // Needs at least one point. The first takes the press, the rest take moves, and the last takes
    // the release as well, so a one-point drag is the same as click().
    void drag(const std::vector<QPoint>& points) {
        QTest::mousePress(&canvas, Qt::LeftButton, {}, points.front());
        for (std::size_t i = 1; i < points.size(); ++i) QTest::mouseMove(&canvas, points[i]);
        QTest::mouseRelease(&canvas, Qt::LeftButton, {}, points.back());
    }

    MaskPaintingCanvas canvas;
    std::vector<QImage> masks;
};

// The brush of 40 reaches 20 pixels from the line y = 150, covering about y 130 to 170: samples at
// 132 and 168 are white, the one at 125 is black. Along x the line runs from 50 to 350 in 13
// points, and the round caps carry the paint to about 30 and 370, so 10 and 390 stay black.
TEST_F(CanvasTest, ADragPaintsTwoLevelMaskAtThePreparedSize) {
    EXPECT_EQ(canvas.imageRect(), QRectF(20, 20, 400, 300));
    canvas.setBrushSize(40);
    std::vector<QPoint> path;
    for (int x = 50; x <= 350; x += 25) path.push_back(at(x, 150));
    drag(path);

    // An assertion and not an expectation, since masks[0] below must exist. One drag gives one
    // mask, however many moves it has.
    ASSERT_EQ(masks.size(), 1u);
    const QImage& mask = masks[0];
    EXPECT_EQ(mask.size(), QSize(400, 300));
    EXPECT_EQ(mask.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(grayValues(mask), (std::set<int>{0, 255}));
    for (int x : {50, 125, 200, 275, 350}) {
        EXPECT_EQ(gray(mask, x, 150), 255) << x;
        EXPECT_EQ(gray(mask, x, 150 - 18), 255) << x;  // inside the 20-pixel radius
        EXPECT_EQ(gray(mask, x, 150 + 18), 255) << x;
        EXPECT_EQ(gray(mask, x, 150 - 25), 0) << x;  // outside it
        EXPECT_EQ(gray(mask, x, 20), 0) << x;
    }
    EXPECT_EQ(gray(mask, 10, 150), 0);  // beyond the round cap
    EXPECT_EQ(gray(mask, 390, 150), 0);
    EXPECT_FALSE(canvas.isDrawing());
}

TEST_F(CanvasTest, AClickLeavesARoundDotOfTheBrushDiameter) {
    for (double brush : {5.0, 12.0, 50.0, 51.0, 200.0}) {
        masks.clear();
        // A null mask makes each brush size start from black; a larger dot left from an earlier
        // round would otherwise spoil the counts.
        canvas.setMaskImage({});
        canvas.setBrushSize(brush);
        click(at(200, 150));
        ASSERT_EQ(masks.size(), 1u) << brush;
        const QImage& mask = masks[0];
        // Counts the white pixels on the row and the column through the click, which are the dot's
        // width and height. The tolerance of 1 allows for a diameter that cannot lie evenly about
        // a pixel, as with 5 or 51.
        int across = 0, down = 0;
        for (int x = 0; x < mask.width(); ++x) across += gray(mask, x, 150) == 255;
        for (int y = 0; y < mask.height(); ++y) down += gray(mask, 200, y) == 255;
        EXPECT_NEAR(across, brush, 1) << brush;
        EXPECT_NEAR(down, brush, 1) << brush;
        // Round, not square: the corners of its bounding square stay black.
        const int reach = static_cast<int>(brush / 2) - 1;
        // For brush 12 the reach is 6 - 1 = 5, and the corner at (5, 5) lies about 7.1 from the
        // centre, outside the radius of 6. For brush 5 the reach is 1 and that corner is only 1.4
        // away, inside the radius of 2.5, so tiny brushes are left out. At brush 200 the corner is
        // (299, 249), still inside the 400 x 300 mask.
        if (reach > 2) {
            EXPECT_EQ(gray(mask, 200 + reach, 150 + reach), 0) << brush;
        }
    }
}

TEST_F(CanvasTest, TheEraserWritesBlackOverPaint) {
    // Starts from an all-white mask so that the eraser's black can be seen. The brush of 30
    // reaches 15 pixels, about y 85 to 115, so (150, 100) turns black and (150, 200) keeps its
    // paint.
    canvas.setMaskImage(filledMask({400, 300}, 255));
    canvas.setCurrentTool(Tool::eraser);
    canvas.setBrushSize(30);
    drag({at(100, 100), at(200, 100)});
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(gray(masks[0], 150, 100), 0);
    EXPECT_EQ(gray(masks[0], 150, 200), 255);
    EXPECT_EQ(grayValues(masks[0]), (std::set<int>{0, 255}));
}

TEST_F(CanvasTest, APressOutsideThePictureStartsNothing) {
    // The press decides for the whole gesture: later moves over the picture must not start a
    // stroke that was refused at the press.
    drag({QPoint(5, 5), at(200, 150), at(250, 150)});
    // The picture ends at view x = 420, so 430 misses it sideways although y = 170 is level with
    // it.
    drag({QPoint(430, 170), at(200, 150)});  // in the inset on the right
    EXPECT_TRUE(masks.empty());
    EXPECT_FALSE(canvas.isDrawing());

    // Nor does a press without a picture, or with the right button.
    canvas.setSourceImage({});
    click(at(200, 150));
    // Put back so that the next press can be refused for its button alone, not for a missing
    // picture.
    canvas.setSourceImage(test::landscape({400, 300}));
    QTest::mousePress(&canvas, Qt::RightButton, {}, at(200, 150));
    QTest::mouseRelease(&canvas, Qt::RightButton, {}, at(200, 150));
    EXPECT_TRUE(masks.empty());
}

TEST_F(CanvasTest, AStrokeLeavingThePictureKeepsGrowingAndLosesTheOutside) {
    canvas.setBrushSize(20);
    // The view point (438, 170) is mask pixel (418, 150), 18 columns past the last one, 399. The
    // stroke goes on to there, but the mask keeps its 400 columns and drops what falls beyond
    // them.
    drag({at(300, 150), at(399, 150), QPoint(438, 170)});
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(gray(masks[0], 399, 150), 255);
    EXPECT_EQ(masks[0].size(), QSize(400, 300));
}

// Each position has to become mask pixels when its event arrives, under the scale of that moment.
// If view points were kept and converted at the release, the resize would shift the part already
// painted.
TEST_F(CanvasTest, AWindowResizedMidStrokeMovesNothingAlreadyPainted) {
    canvas.setBrushSize(20);
    QTest::mousePress(&canvas, Qt::LeftButton, {}, at(100, 100));
    QTest::mouseMove(&canvas, at(150, 100));
    // Larger: the picture is now shown twice the size, mask pixel (x, y) under (20 + 2x, 20 + 2y).
    canvas.resize(840, 640);
    // The positions below are worked out for a scale of exactly 2, so the test stops here if the
    // picture is laid out otherwise.
    ASSERT_EQ(canvas.imageRect(), QRectF(20, 20, 800, 600));
    QTest::mouseMove(&canvas, QPoint(20 + 2 * 150, 20 + 2 * 200));  // mask pixel (150, 200)
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(20 + 2 * 150, 20 + 2 * 200));
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(gray(masks[0], 100, 100), 255);  // where the stroke began
    EXPECT_EQ(gray(masks[0], 125, 100), 255);
    EXPECT_EQ(gray(masks[0], 150, 150), 255);  // on the way down
    EXPECT_EQ(gray(masks[0], 150, 200), 255);
    // This is where the start would land if it were converted late: view point (120, 120) at twice
    // the size gives (120 - 20) / 2 = 50. Black here shows that the early points kept their place.
    EXPECT_EQ(gray(masks[0], 50, 50), 0);
}

TEST_F(CanvasTest, ASmallerCurrentMaskIsScaledIn) {
    // The current mask has half the size in both directions, so its 100 white columns become
    // columns 0 to 199 of the new mask. The samples at 190 and 210 stand 10 pixels either side of
    // that border, clear of any blending from the scaling.
    QImage half = filledMask({200, 150}, 0);
    for (int y = 0; y < 150; ++y) std::fill_n(half.scanLine(y), 100, uchar(255));  // the left half
    canvas.setMaskImage(half);
    // A deep copy is needed. QImage shares its pixels on plain assignment, so a write straight
    // into the shared buffer would change both and the comparison below would still pass.
    const QImage before = half.copy();
    canvas.setBrushSize(20);
    click(at(350, 250));

    ASSERT_EQ(masks.size(), 1u);
    const QImage& mask = masks[0];
    EXPECT_EQ(mask.size(), QSize(400, 300));
    EXPECT_EQ(gray(mask, 50, 50), 255);
    EXPECT_EQ(gray(mask, 190, 280), 255);
    EXPECT_EQ(gray(mask, 210, 50), 0);
    EXPECT_EQ(gray(mask, 350, 250), 255);  // the stroke
    EXPECT_EQ(half, before);               // the old mask is never changed
}

// Less the inset, the canvas has 1024 x 682 points for the picture, about half the prepared 2048 x
// 1365. Masks must take the prepared size, not the 3000 x 2000 of the picture on show nor the size
// in the view.
TEST_F(CanvasTest, ALargeLoadedPictureGivesMasksOfThePreparedSize) {
    canvas.resize(1064, 722);
    canvas.setSourceImage(test::landscape({3000, 2000}));
    canvas.setSourceImageCG(test::landscape({2048, 1365}));
    canvas.setMaskImage(Wizard::blankMask(QSizeF(2048, 1365))->image());
    canvas.setBrushSize(100);
    const QRectF r = canvas.imageRect();
    click(r.center().toPoint());
    // Begins 10 points in from the corner, where the brush, about 25 points in radius at this
    // scale, hangs over two edges. The mask must keep its size all the same.
    drag({(r.topLeft() + QPointF(10, 10)).toPoint(), (r.topLeft() + QPointF(100, 10)).toPoint()});

    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks[0].size(), QSize(2048, 1365));
    EXPECT_EQ(masks[1].size(), QSize(2048, 1365));
    EXPECT_EQ(gray(masks[0], 1024, 682), 255);
    // The brush is in mask pixels: 100 across, whatever the view's scale.
    int across = 0;
    for (int x = 0; x < 2048; ++x) across += gray(masks[0], x, 682) == 255;
    // One view point covers about two mask pixels and the click is rounded to a whole point, hence
    // a tolerance of 3. A brush measured in view points would come out near 200.
    EXPECT_NEAR(across, 100, 3);
}

TEST_F(CanvasTest, TheLoupeKeepsTheOverlayOnItsPixelsAtThePicturesEdge) {
    // With the whole picture masked, the overlay must end exactly where the picture does. An
    // overlay drawn out of step with it in the loupe would tint the white disc or leave part of
    // the picture bare.
    canvas.setMaskImage(filledMask({400, 300}, 255));
    canvas.setLoupeEnabled(true);
    const QPoint pointer = at(2, 298);  // the picture's bottom-left corner
    QTest::mouseMove(&canvas, pointer);
    // Confirms that a move with no button held reaches the canvas; without a pointer there would
    // be no loupe to sample.
    ASSERT_EQ(canvas.pointer(), QPointF(pointer));
    const QPointF c = MaskPaintingCanvas::loupeCenter(pointer, canvas.size());
    EXPECT_EQ(c, QPointF(pointer) + QPointF(80, -80));
    const QImage frame = canvas.grab().toImage();
    // 10 points left of the pointer lies outside the picture: the loupe shows its white disc there.
    const QColor outside = frame.pixelColor((c + QPointF(-25, 0)).toPoint());
    EXPECT_GE(std::min({outside.red(), outside.green(), outside.blue()}), 250) << outside.name().toStdString();
    // 10 points right of and above it lies on the picture, under the mask: red over the picture.
    const QColor inside = frame.pixelColor((c + QPointF(25, -25)).toPoint());
    EXPECT_GT(inside.red(), inside.green() + 80) << inside.name().toStdString();
}

TEST(MaskPaintingCanvasTest, LoupeSitsAboveRightAndMovesAwayFromEdges) {
    struct Case {
        const char* name;
        QPointF pointer;
        QSizeF bounds;
        QPointF center;
    };
    // The centre starts 80 right of and 80 above the pointer, flips to the other side on an axis
    // where the disc would stick out, and is then held 75 from the edge. Narrow view: 150 + 80 =
    // 230 would reach 305 of 300, the flip gives 70, which would reach -5, so x becomes 75. Low
    // view: 100 - 80 = 20 is too high, the flip gives 180, which would reach 255 of 250, so y
    // becomes 175.
    const Case cases[] = {
        {"middle: above and to the right", {300, 300}, {800, 600}, {380, 220}},
        {"near the top right: below and to the left", {760, 40}, {800, 600}, {680, 120}},
        {"near the bottom left: as usual", {20, 580}, {800, 600}, {100, 500}},
        {"narrow view: left, then pushed to the left edge", {150, 300}, {300, 600}, {75, 220}},
        {"low view: below, then pushed to the bottom edge", {300, 100}, {800, 250}, {380, 175}},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskPaintingCanvas::loupeCenter(c.pointer, c.bounds), c.center) << c.name;
}

// The alpha is cut down to a whole number, not rounded: 255 * 0.65 = 165.75 gives 165, and 128 *
// 0.65 = 83.2 gives 83.
TEST(MaskPaintingCanvasTest, OverlayIsRedAtSixtyFivePercentOfTheGray) {
    QImage mask(3, 1, QImage::Format_Grayscale8);
    mask.scanLine(0)[0] = 255;
    mask.scanLine(0)[1] = 128;
    mask.scanLine(0)[2] = 0;
    const QImage overlay = maskOverlay(mask);
    EXPECT_EQ(overlay.pixelColor(0, 0).rgba(), qRgba(255, 0, 0, 165));  // unpremultiplied for reading
    // The raw bytes are premultiplied and ordered red, green, blue, alpha. Full red at alpha 165
    // is therefore stored as 165 in byte 0, equal to the alpha in byte 3; byte 7 is the second
    // pixel's alpha.
    EXPECT_EQ(overlay.constScanLine(0)[0], 165);
    EXPECT_EQ(overlay.constScanLine(0)[3], 165);
    EXPECT_EQ(overlay.constScanLine(0)[7], 83);
    EXPECT_EQ(overlay.pixelColor(2, 0).alpha(), 0);
}

// A size with a zero side yields no mask at all, not an empty image. In the second call a brush of
// 50 about (1, 1) reaches 25 pixels, and the farthest pixel, (3, 3), is under 3 away, so every
// pixel turns white.
TEST(MaskPaintingCanvasTest, NoMaskWithoutPixels) {
    const QPointF dot[] = {{1, 1}};
    EXPECT_FALSE(strokeIntoMask({}, QSize(0, 10), dot, 5, 255));
    const auto mask = strokeIntoMask({}, QSize(4, 4), dot, 50, 255);
    ASSERT_TRUE(mask);
    EXPECT_EQ(grayValues(*mask), std::set<int>{255});
}

// The step.

State paintingState() {
    State state;
    state.currentStep = Wizard::WizardStep::paintMask;
    state.sourceImage = SendableNSImage(test::landscape({400, 300}));
    state.sourceImageCG = SendableCGImage(test::landscape({400, 300}));
    // The pictures, this size and the blank mask all have to agree; canvasPoint() also counts on
    // 400 x 300.
    state.sourceProcessedSize = QSizeF(400, 300);
    state.maskImageCG = Wizard::blankMask(QSizeF(400, 300));
    return state;
}

// A new Wizard handles each action, so whatever must last from one action to the next, such as the
// undo history, has to live in State.
Store::Reducer wizardReducer() {
    return [](State& state, const Action& action) { Wizard{}.reduce(state, action); };
}

/// The point of the step's canvas over mask pixel (x, y).
QPoint canvasPoint(const MaskPaintingCanvas& canvas, double x, double y) {
    // Scales by the rectangle in use, because the step's layout decides how large the canvas is.
    // The 400 and 300 are the picture size from paintingState(), so this fits that state alone.
    const QRectF r = canvas.imageRect();
    return QPointF(r.left() + x * r.width() / 400, r.top() + y * r.height() / 300).toPoint();
}

void showActive(QWidget& window) {
    window.show();
    window.activateWindow();
    // Keyboard focus and shortcuts need an active window. A failed ASSERT_ leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST(MaskPaintingStepViewTest, AStrokeIsSentAfterTheReleaseAndEnablesUndo) {
    Store store(paintingState(), wizardReducer());
    MaskPaintingStepView view(store.view());
    view.resize(900, 600);
    showActive(view);
    EXPECT_FALSE(view.undoButton().isEnabled());
    EXPECT_FALSE(view.redoButton().isEnabled());

    MaskPaintingCanvas& canvas = view.canvas();
    QTest::mousePress(&canvas, Qt::LeftButton, {}, canvasPoint(canvas, 100, 100));
    QTest::mouseMove(&canvas, canvasPoint(canvas, 300, 100));
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, canvasPoint(canvas, 300, 100));
    EXPECT_TRUE(store.sent.empty());  // queued, not sent inside the release
    // Runs the event loop until the queued action arrives or the wait times out.
    QTRY_COMPARE(store.sent.size(), 1u);
    // Checked first because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<Wizard::MaskStrokeCompleted>(store.sent[0]));
    const QImage mask = std::get<Wizard::MaskStrokeCompleted>(store.sent[0]).mask.image();
    EXPECT_EQ(mask.size(), QSize(400, 300));
    EXPECT_EQ(gray(mask, 200, 100), 255);
    EXPECT_TRUE(view.undoButton().isEnabled());
    EXPECT_FALSE(view.redoButton().isEnabled());

    // Ctrl+Z and Ctrl+Shift+Z reach Undo and Redo while the canvas has the focus.
    canvas.setFocus();
    ASSERT_TRUE(canvas.hasFocus());
    QTest::keyClick(&canvas, Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(store.sent.size(), 2u);
    EXPECT_EQ(store.sent[1], Action(Wizard::UndoTapped{}));
    EXPECT_TRUE(view.redoButton().isEnabled());
    QTest::keyClick(&canvas, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE(store.sent.size(), 3u);
    EXPECT_EQ(store.sent[2], Action(Wizard::RedoTapped{}));

    // With nothing to redo its shortcut does nothing.
    QTest::keyClick(&canvas, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    // That nothing happens cannot be polled for, so the test gives a stray action time to arrive
    // before counting again.
    QTest::qWait(300);
    EXPECT_EQ(store.sent.size(), 3u);
}

TEST(MaskPaintingStepViewTest, ControlsShowTheStateAndSendTheirActions) {
    // There is no reducer here: actions are recorded but leave the state as it is, so what the
    // controls show can change only through store.update().
    Store store(paintingState());
    MaskPaintingStepView view(store.view());
    view.resize(900, 600);
    view.show();

    EXPECT_EQ(view.brushSizeLabel().text(), "50px");
    // The fraction is dropped, not rounded: 87.9 reads as 87.
    store.update([](State& s) { s.brushSize = 87.9; });
    EXPECT_EQ(view.brushSizeLabel().text(), "87px");
    EXPECT_TRUE(store.sent.empty());  // showing a value sends nothing

    // Going to the two ends in turn makes both calls real changes, as a slider signals nothing
    // when set to the value it has. The recorded 5 and 200 are the limits of the range.
    view.brushSlider().setValue(view.brushSlider().minimum());
    view.brushSlider().setValue(view.brushSlider().maximum());
    EXPECT_EQ(store.sent, (std::vector<Action>{Wizard::BrushSizeChanged{5}, Wizard::BrushSizeChanged{200}}));
    EXPECT_EQ(view.brushSizeLabel().text(), "87px");  // only the store changes the label
    store.sent.clear();

    QTest::mouseClick(&view.toolPicker(), Qt::LeftButton, {}, view.toolPicker().segmentRect(1).center());
    EXPECT_EQ(view.toolPicker().title(0), "Brush");
    EXPECT_EQ(view.toolPicker().title(1), "Eraser");
    QTest::mouseClick(&view.clearButton(), Qt::LeftButton);
    QTest::mouseClick(&view.invertButton(), Qt::LeftButton);
    QTest::mouseClick(&view.loupeButton(), Qt::LeftButton);
    EXPECT_EQ(store.sent, (std::vector<Action>{Wizard::ToolSelected{Tool::eraser}, Wizard::ClearMaskTapped{},
                                               Wizard::InvertMaskTapped{}, Wizard::ToggleLoupe{}}));
    store.update([](State& s) { s.currentTool = Tool::eraser; });
    EXPECT_EQ(view.toolPicker().selectedIndex(), 1);
    store.update([](State& s) { s.currentTool = Tool::brush; });
    EXPECT_EQ(view.toolPicker().selectedIndex(), 0);

    EXPECT_EQ(view.loupeButton().property(look::symbolNameProperty).toString(), "magnifyingglass.circle");
    store.update([](State& s) { s.isLoupeEnabled = true; });
    EXPECT_EQ(view.loupeButton().property(look::symbolNameProperty).toString(), "magnifyingglass.circle.fill");
    EXPECT_EQ(view.clearButton().toolTip(), "Clear all mask");
    EXPECT_EQ(view.loupeButton().toolTip(), "Toggle magnifying glass (helps with precise painting)");

    // No picture: no canvas; Clear and Invert stay enabled.
    EXPECT_TRUE(view.canvas().isVisible());
    store.update([](State& s) {
        s.sourceImage.reset();
        s.maskImageCG.reset();
    });
    EXPECT_FALSE(view.canvas().isVisible());
    EXPECT_TRUE(view.clearButton().isEnabled());
    EXPECT_TRUE(view.invertButton().isEnabled());
}

// Screenshots.

/// The wizard on its painting page, with the real reducer behind it.
struct PaintingWizard {
    PaintingWizard() : store(initial(), wizardReducer()), view(store.view()) {
        view.resize(900, 700);
        view.show();
        QTest::qWaitForWindowExposed(&view);
    }
    static State initial() {
        // Wide enough to fill the canvas's width, so its corners are near the view's.
        const QSize size(1600, 740);
        // Starts from the small state and replaces all the fields that carry a size together, so
        // that none of them is left at 400 x 300.
        State state = paintingState();
        state.sourceImage = SendableNSImage(test::landscape(size));
        state.sourceImageCG = SendableCGImage(test::landscape(size));
        state.sourceProcessedSize = QSizeF(size);
        state.maskImageCG = Wizard::blankMask(QSizeF(size));
        return state;
    }
    // Valid only while the painting step is the current page; for another page the cast gives
    // null.
    MaskPaintingCanvas& canvas() { return qobject_cast<MaskPaintingStepView*>(view.page())->canvas(); }
    /// The view point over a place of the picture given as fractions of its width and height.
    QPoint point(double x, double y) {
        const QRectF r = canvas().imageRect();
        return QPointF(r.left() + x * r.width(), r.top() + y * r.height()).toPoint();
    }
    // Takes fractions of the picture, at least one point. The first point gets a move as well as
    // the press.
    void stroke(std::vector<QPointF> points) {
        QTest::mousePress(&canvas(), Qt::LeftButton, {}, point(points[0].x(), points[0].y()));
        for (const QPointF& p : points) QTest::mouseMove(&canvas(), point(p.x(), p.y()));
        QTest::mouseRelease(&canvas(), Qt::LeftButton, {}, point(points.back().x(), points.back().y()));
        // The canvas's mask reaches the store through a queued call. Running the events here means
        // the state already holds the stroke when this returns, which the undo count and the next
        // stroke rely on.
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }
    void hover(double x, double y) { QTest::mouseMove(&canvas(), point(x, y)); }

    // Declared before the view, which is built from it and must be destroyed first.
    Store store;
    InpaintingWizardView view;
};

TEST(MaskPaintingScreenshots, PaintedMaskEraserRingAndLoupe) {
    PaintingWizard wizard;
    wizard.store.update([](State& s) { s.brushSize = 110; });
    // Paint over the sun, then a band across the hills.
    wizard.stroke({{0.66, 0.2}, {0.74, 0.24}, {0.75, 0.36}, {0.68, 0.42}, {0.63, 0.32}, {0.66, 0.2}, {0.7, 0.3}});
    wizard.stroke({{0.12, 0.75}, {0.33, 0.7}, {0.54, 0.78}});
    // One undo entry for each stroke; this also stops the test before it saves pictures of an
    // unpainted mask.
    ASSERT_EQ(wizard.store.state().undoStack.size(), 2u);
    wizard.hover(0.5, 0.5);
    test::saveScreenshot(wizard.view, area, "painted_mask");

    wizard.store.update([](State& s) { s.currentTool = Tool::eraser; });
    // Right on the painted band, whose middle point is (0.33, 0.7), so the ring is seen against
    // paint.
    wizard.hover(0.33, 0.71);
    test::saveScreenshot(wizard.view, area, "eraser_ring");

    wizard.store.update([](State& s) {
        s.currentTool = Tool::brush;
        s.brushSize = 40;
    });
    wizard.stroke({{0.0, 0.9}, {0.03, 0.97}});  // up to the corner: the loupe shows it on its pixels
    wizard.store.update([](State& s) { s.isLoupeEnabled = true; });
    wizard.hover(0.98, 0.04);  // near the top-right corner: the loupe goes below and to the left
    test::saveScreenshot(wizard.view, area, "loupe_top_right");
    wizard.hover(0.02, 0.96);  // near the bottom-left corner: above and to the right
    test::saveScreenshot(wizard.view, area, "loupe_bottom_left");

    // At the sheet's smallest size the tool bar still fits.
    wizard.view.resize(wizard.view.minimumSize());
    test::saveScreenshot(wizard.view, area, "smallest_sheet");
    QWidget& page = *wizard.view.page();
    // A page needing more width than the sheet's minimum would have its tool bar cut off.
    EXPECT_LE(page.minimumSizeHint().width(), page.width());
}

TEST(MaskPaintingScreenshots, DarkLook) {
    // Comes before the wizard so that its widgets are built under the dark look, and, being
    // destroyed last, outlives them.
    test::DarkLook dark;
    PaintingWizard wizard;
    wizard.store.update([](State& s) { s.brushSize = 110; });
    wizard.stroke({{0.66, 0.2}, {0.74, 0.24}, {0.75, 0.36}, {0.68, 0.42}, {0.63, 0.32}, {0.66, 0.2}, {0.7, 0.3}});
    wizard.store.update([](State& s) {
        s.currentTool = Tool::eraser;
        s.isLoupeEnabled = true;
    });
    wizard.hover(0.7, 0.3);
    test::saveScreenshot(wizard.view, area, "dark_eraser_loupe");
}

TEST(MaskPaintingScreenshots, NoPicture) {
    // Neither pictures nor a mask are set. Nothing is asserted: the test passes if the empty page
    // can be built and drawn.
    Store store([] {
        State state;
        state.currentStep = Wizard::WizardStep::paintMask;
        return state;
    }());
    InpaintingWizardView view(store.view());
    view.resize(900, 700);
    test::saveScreenshot(view, area, "no_picture");
}

}  // namespace
}  // namespace quorvane
