// The inpainting wizard's reducer, driven through the TestStore with fake clients
// and small picture files in a temporary folder.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QTemporaryDir>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "core/services/preprocessing_error.h"
#include "kit/store/test_store.h"

namespace quorvane {
namespace {

using Wizard = InpaintingWizardFeature;
using State = Wizard::State;
using Action = Wizard::Action;
using Step = Wizard::WizardStep;
using Store = kit::store::TestStore<State, Action>;
using Path = std::filesystem::path;

// Grayscale8 keeps one byte per pixel, so the value is both the gray level and the byte that
// allBytes compares.
QImage gray(int width, int height, uchar value) {
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(value);
    return image;
}

// The default size is that of the source in prepared(), so a mask made with one argument fits that
// state.
SendableCGImage grayMask(uchar value, int width = 8, int height = 6) {
    return SendableCGImage(gray(width, height, value));
}

// This is valid only for pictures with one byte per pixel. Rows are fetched one at a time because
// QImage pads them to a multiple of four bytes: a row 30 pixels wide takes 32 bytes, and the last
// two are not compared.
bool allBytes(const QImage& image, uchar value) {
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] != value) return false;
        }
    }
    return true;
}

/// A mask that is blank: 8-bit gray, of `size`, all black.
void expectBlank(const std::optional<SendableCGImage>& mask, QSize size) {
    // The assertion guards the dereferences below; it leaves only this helper, and the calling
    // test goes on.
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->image().format(), QImage::Format_Grayscale8);
    EXPECT_EQ(mask->image().size(), size);
    EXPECT_TRUE(allBytes(mask->image(), 0));
}

/// A state with a prepared 8x6 source and a blank mask, on `step`.
State prepared(Step step = Step::paintMask) {
    State state;
    state.currentStep = step;
    state.sourceImage = SendableNSImage(gray(8, 6, 90));
    state.sourceImageCG = SendableCGImage(gray(8, 6, 90));
    state.sourceOriginalSize = QSizeF(8, 6);
    state.sourceProcessedSize = QSizeF(8, 6);
    // The mask is present but all black, and maskDisplayImage stays unset, which is also how a
    // finished preparation leaves them.
    state.maskImageCG = grayMask(0);
    return state;
}

/// A preparation that is held at its start until the test lets it go.
struct HeldPreparation {
    // The fake sets this when the preparation begins. A promise can be set only once, so a held
    // file can be prepared only once per test.
    std::promise<void> started;
    std::promise<void> release;
    // Members are initialised in the order of declaration, so `release` has to stay above this
    // line. The future is taken here once, since a second get_future() on the same promise throws.
    std::shared_future<void> released = release.get_future().share();
};

// The fake preparation looks files up by path in the two maps below, so a test fills them, through
// picture() or directly, before it sends the action that starts a preparation.
struct InpaintingWizardFeatureTest : ::testing::Test {
    QTemporaryDir folder;
    Wizard feature;
    /// What the fake preparation answers per file; a file missing here fails to prepare.
    std::map<Path, ImagePreprocessingService::InpaintSourceResult> preparedResults;
    /// Files whose preparation waits for the test.
    std::map<Path, std::shared_ptr<HeldPreparation>> held;

    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        feature.dependencies.imagePreprocessingService.processInpaintSource = [this](const Path& url) {
            // The gate comes before the result is looked up: the test learns that the preparation
            // has begun, and the worker then blocks with no time limit until `release` is set.
            if (auto gate = held.find(url); gate != held.end()) {
                gate->second->started.set_value();
                gate->second->released.wait();
            }
            auto result = preparedResults.find(url);
            // A path that picture() did not register takes the failing road, which is how the test
            // with the text file gets its error.
            if (result == preparedResults.end()) throw PreprocessingError::imageLoadFailed(url);
            return result->second;
        };
    }

    /// A PNG file of `size` in the temporary folder, prepared to `prepared` pixels.
    Path picture(const std::string& name, QSize size, QSize preparedSize) {
        const Path path = Path(folder.path().toStdString()) / name;
        // The level 200 differs from the 90 of the source in prepared(). The check is an EXPECT
        // because a gtest ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(gray(size.width(), size.height(), 200).save(QString::fromStdString(path.string()), "PNG"));
        // The resized flag follows from the two sizes: 300 by 100 prepared to 60 by 20 sets it, 40
        // by 30 prepared to 40 by 30 does not.
        preparedResults[path] = {gray(preparedSize.width(), preparedSize.height(), 200), QSizeF(size),
                                 QSizeF(preparedSize), size != preparedSize};
        return path;
    }

    Store makeStore(State initial = {}) { return Store(std::move(initial), kit::store::reducerOf(feature)); }

    /// Receives the file's picture, of `size` pixels.
    void receivePicture(Store& store, const Path& url, QSize size) {
        // The expected action carries an empty picture, which still matches because action
        // equality ignores the picture and compares the URL. The decoded picture cannot be
        // predicted, so the closure checks it in `after` and copies it into the expected state.
        store.receive(Wizard::SourceImageSet{{}, url}, [&](State& s, const State& after) {
            ASSERT_TRUE(after.sourceImage);
            EXPECT_EQ(after.sourceImage->image().size(), size);
            s.sourceImage = after.sourceImage;
            s.sourceImageURL = url;
        });
    }

    /// Receives the preparation of `url` (as the fake prepares it) and its new blank mask.
    void receivePrepared(Store& store, const Path& url) {
        const auto& result = preparedResults.at(url);
        store.receive(Wizard::SourceProcessingCompleted{}, [&](State& s, const State& after) {
            ASSERT_TRUE(after.sourceImageCG);
            // Equal cache keys mean shared pixel data, so the state must hold the very picture the
            // fake returned, not a converted or repainted one.
            EXPECT_EQ(after.sourceImageCG->image().cacheKey(), result.processedImage.cacheKey());
            // The new mask has the prepared size, not that of the file: a 300 by 100 file prepared
            // to 60 by 20 gets a 60 by 20 mask.
            expectBlank(after.maskImageCG, result.processedSize.toSize());
            s.isProcessingSource = false;
            s.sourceImageCG = after.sourceImageCG;
            s.sourceOriginalSize = result.originalSize;
            s.sourceProcessedSize = result.processedSize;
            s.sourceWasResized = result.wasResized;
            s.maskImageCG = after.maskImageCG;
            s.maskDisplayImage.reset();
            // The old masks belong to the previous source and may have another size, so neither
            // undo nor redo may bring them back.
            s.undoStack.clear();
            s.redoStack.clear();
        });
    }
};

// Navigation.

TEST_F(InpaintingWizardFeatureTest, StepsMoveOnlyWhenTheirConditionHolds) {
    struct Case {
        const char* name;
        State initial;
        Action action;
        std::optional<Step> to;  // none: nothing changes
    };
    State preparing = prepared(Step::sourceImage);
    // The earlier prepared source is still in this state, so the flag alone is what blocks the
    // step.
    preparing.isProcessingSource = true;  // a second file is being prepared
    State noMask = prepared();
    noMask.maskImageCG.reset();
    // Next asks whether a mask exists, not whether anything is painted on it, so the all-black one
    // passes. GoToStep only moves backwards: from the first step it refuses even the mask step
    // that Next would reach with the same state.
    const std::vector<Case> cases = {
        {"next while preparing, with an earlier source", preparing, Wizard::NextStepTapped{}, std::nullopt},
        {"next with a prepared source", prepared(Step::sourceImage), Wizard::NextStepTapped{}, Step::paintMask},
        {"next with nothing chosen", State{}, Wizard::NextStepTapped{}, std::nullopt},
        {"next on the mask step without a mask", noMask, Wizard::NextStepTapped{}, std::nullopt},
        {"next on the mask step with an all-black mask", prepared(), Wizard::NextStepTapped{}, Step::generate},
        {"next on the last step", prepared(Step::generate), Wizard::NextStepTapped{}, std::nullopt},
        {"back from the last step", prepared(Step::generate), Wizard::PreviousStepTapped{}, Step::paintMask},
        {"back from the mask step", prepared(), Wizard::PreviousStepTapped{}, Step::sourceImage},
        {"back on the first step", State{}, Wizard::PreviousStepTapped{}, std::nullopt},
        {"go forward to the last step", State{}, Wizard::GoToStep{Step::generate}, std::nullopt},
        {"go forward one step", prepared(Step::sourceImage), Wizard::GoToStep{Step::paintMask}, std::nullopt},
        {"go back to the first step", prepared(Step::generate), Wizard::GoToStep{Step::sourceImage}, Step::sourceImage},
        {"go to the current step", prepared(), Wizard::GoToStep{Step::paintMask}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case keeps one case's step from becoming the start of the next.
        Store store = makeStore(c.initial);
        const std::optional<Step> to = c.to;
        // With no target the closure changes nothing, so the store then expects the state to stay
        // as it was.
        store.send(c.action, [to](State& s) {
            if (to) s.currentStep = *to;
        });
    }
}

// Choosing and preparing the source.

TEST_F(InpaintingWizardFeatureTest, DroppedFileIsShownThenPreparedWithABlankMask) {
    // The file and its preparation differ in size so that a mix-up between the shown picture and
    // the prepared one would show.
    const Path url = picture("wide.png", {300, 100}, {60, 20});
    State initial = prepared(Step::sourceImage);
    initial.undoStack = {grayMask(0)};  // the history of the previous source
    Store store = makeStore(initial);
    store.send(Wizard::SourceImageDropped{url}, [&](State& s) {
        s.isProcessingSource = true;
        s.sourceImageURL = url;  // the previous source stays until the new one arrives
    });
    // The picture comes before the preparation, and the two are received in that order.
    receivePicture(store, url, {300, 100});
    receivePrepared(store, url);
    store.send(Wizard::NextStepTapped{}, [](State& s) { s.currentStep = Step::paintMask; });
}

// A photo of a hundred megapixels is not held whole while it is edited.
TEST_F(InpaintingWizardFeatureTest, ALargePictureIsShownFittedAsPreparationFitsIt) {
    const Path url = picture("wide.png", {4096, 100}, {2048, 50});
    Store store = makeStore();
    store.send(Wizard::SourceImageDropped{url}, [&](State& s) {
        s.isProcessingSource = true;
        s.sourceImageURL = url;
    });
    // The file is 4096 by 100, but the shown picture arrives halved to 2048 by 50, the same size
    // the preparation gives. The 300 by 100 file of the test before is shown unchanged.
    receivePicture(store, url, {2048, 50});
    receivePrepared(store, url);
}

TEST_F(InpaintingWizardFeatureTest, BrowsedFileTakesTheRoadOfADroppedOne) {
    const Path url = picture("chosen.png", {40, 30}, {40, 30});
    feature.dependencies.openPanel.selectImageFile = [url](OpenPanelClient::ImageUse use) {
        EXPECT_EQ(use, OpenPanelClient::ImageUse::edit);
        return std::optional<Path>(url);
    };
    Store store = makeStore();
    // Opening the panel changes no state; the chosen path comes back as the same action a drop
    // sends, and from there the steps are the same.
    store.send(Wizard::BrowseSourceTapped{});
    store.receive(Wizard::SourceImageDropped{url}, [&](State& s) {
        s.isProcessingSource = true;
        s.sourceImageURL = url;
    });
    receivePicture(store, url, {40, 30});
    receivePrepared(store, url);

    // The panel is replaced before makeStore() runs, because the second store is built from
    // `feature` as it stands at that call.
    feature.dependencies.openPanel.selectImageFile = [](OpenPanelClient::ImageUse) { return std::optional<Path>(); };
    Store cancelled = makeStore();
    cancelled.send(Wizard::BrowseSourceTapped{});
    cancelled.finish();  // a cancelled panel sends nothing
}

TEST_F(InpaintingWizardFeatureTest, OnlyTheNewestDropReportsWhenPreparationsOverlap) {
    const Path a = picture("a.png", {30, 20}, {30, 20});
    const Path b = picture("b.png", {40, 10}, {40, 10});
    auto slowA = std::make_shared<HeldPreparation>();
    // The gate has to be in the map before the drop, or the preparation of A would run straight
    // through.
    held[a] = slowA;
    Store store = makeStore();
    store.send(Wizard::SourceImageDropped{a}, [&](State& s) {
        s.isProcessingSource = true;
        s.sourceImageURL = a;
    });
    // Without this wait B could be dropped before A's preparation has begun, and the two would not
    // overlap.
    slowA->started.get_future().wait();  // A's picture has been read and sent already
    // Only the URL changes, since the processing flag is still set from the first drop.
    store.send(Wizard::SourceImageDropped{b}, [&](State& s) { s.sourceImageURL = b; });
    receivePicture(store, b, {40, 10});
    receivePrepared(store, b);
    // A finishes only after B is complete, the order in which a late result would overwrite the
    // newer one. The worker also waits without a time limit, so it has to be let go.
    slowA->release.set_value();
    store.finish();  // neither A's picture nor A's preparation arrives
    // A was prepared to 30 by 20, so this size can only come from B.
    EXPECT_EQ(store.state().sourceImageCG->image().size(), QSize(40, 10));
}

TEST_F(InpaintingWizardFeatureTest, ClearingTheSourceCancelsItsPreparation) {
    const Path a = picture("a.png", {30, 20}, {30, 20});
    auto slowA = std::make_shared<HeldPreparation>();
    held[a] = slowA;
    State initial = prepared(Step::sourceImage);
    initial.brushSize = 80;
    // The histories and the display picture are filled so that clearing has something to empty.
    initial.undoStack = {grayMask(255)};
    initial.redoStack = {grayMask(255)};
    initial.maskDisplayImage = initial.maskImageCG;
    Store store = makeStore(initial);
    store.send(Wizard::SourceImageDropped{a}, [&](State& s) {
        s.isProcessingSource = true;
        s.sourceImageURL = a;
    });
    // The preparation must be running when the source is cleared, so that the clear meets work in
    // progress.
    slowA->started.get_future().wait();
    store.send(Wizard::ClearSourceTapped{}, [](State& s) {
        // Comparing with a fresh state works because the kept fields other than the brush size
        // still have their defaults, the first step among them.
        s = State{};
        s.brushSize = 80;  // the brush, tool, loupe, step and prompt stay
    });
    // The preparation can now return its result, but it must no longer reach the store: any
    // completion would be an action the test does not expect.
    slowA->release.set_value();
    store.finish();
}

TEST_F(InpaintingWizardFeatureTest, FileThatIsNotAPictureLeavesNothingPreparedAndKeepsTheMask) {
    // The name ends in .png while the content is text, and the path is in neither map, so both
    // reading the picture and the fake preparation fail.
    const Path notes = Path(folder.path().toStdString()) / "notes.png";
    {
        std::FILE* file = std::fopen(notes.c_str(), "w");
        ASSERT_TRUE(file);
        std::fputs("not a picture", file);
        // Closing writes the buffered text to disk before the wizard reads the file.
        std::fclose(file);
    }
    State initial = prepared(Step::sourceImage);
    // A white mask can be told apart from a new blank one, so the test shows that the old mask is
    // kept and not replaced.
    initial.maskImageCG = grayMask(255);
    initial.undoStack = {grayMask(0)};
    Store store = makeStore(initial);
    store.send(Wizard::SourceImageDropped{notes}, [&](State& s) {
        s.isProcessingSource = true;
        s.sourceImageURL = notes;
    });
    // No picture is sent; the preparation reports nothing, silently.
    store.receive(Wizard::SourceProcessingCompleted{}, [](State& s) {
        s.isProcessingSource = false;
        // The earlier preparation goes too, although its picture stays on show. Next therefore has
        // no prepared source and is blocked below.
        s.sourceImageCG.reset();
        s.sourceOriginalSize.reset();
        s.sourceProcessedSize.reset();
        s.sourceWasResized = false;  // the previous picture, the mask and its history stay
    });
    store.send(Wizard::NextStepTapped{});  // blocked
}

// Editing the mask.

TEST_F(InpaintingWizardFeatureTest, StrokesKeepTwentyStepsOfHistory) {
    // The test paints 21 strokes, one more than the history holds, so that exactly one entry is
    // dropped.
    const State start = prepared();
    const SendableCGImage blank = *start.maskImageCG;
    std::vector<SendableCGImage> strokes;
    // The levels 10 to 30 differ from each other and from the blank mask's 0, so each entry in the
    // history can be recognised.
    for (int i = 0; i < 21; ++i) strokes.push_back(grayMask(static_cast<uchar>(10 + i)));

    Store store = makeStore(start);
    for (int i = 0; i < 21; ++i) {
        store.send(Wizard::MaskStrokeCompleted{strokes[i]}, [&, i](State& s) {
            // Each stroke records the mask before it: the blank one, then strokes 1, 2, …
            std::vector<SendableCGImage> history = {blank};
            history.insert(history.end(), strokes.begin(), strokes.begin() + i);
            // This applies only to the last stroke: with i = 20 the list is the blank mask and
            // strokes 0 to 19, 21 entries, and the blank one is the oldest.
            if (history.size() > 20) history.erase(history.begin());
            s.undoStack = history;
            s.maskImageCG = strokes[i];
            s.maskDisplayImage = strokes[i];
        });
    }
    ASSERT_EQ(store.state().undoStack.size(), 20u);
    EXPECT_EQ(store.state().undoStack.front(), strokes[0]);  // the blank mask is gone
    for (int i = 0; i < 20; ++i)
        store.send(Wizard::UndoTapped{}, [&, i](State& s) {
            s.undoStack.pop_back();
            // The mask left behind goes to the redo history. For i = 0 that is stroke 20 and the
            // mask becomes stroke 19; for i = 19 it is stroke 1 and the mask becomes stroke 0.
            s.redoStack.push_back(strokes[20 - i]);
            s.maskImageCG = strokes[19 - i];
            s.maskDisplayImage = strokes[19 - i];
        });
    // Twenty undos end at the first stroke. The blank mask before it cannot be reached any more.
    EXPECT_EQ(store.state().maskImageCG, strokes[0]);
    store.send(Wizard::UndoTapped{});  // nothing left
}

TEST_F(InpaintingWizardFeatureTest, InvertsGoPastTheLimitAndTheNextStrokeKeepsTheCount) {
    State start = prepared();
    // The history starts full, so each further entry goes past the limit of twenty.
    for (int i = 0; i < 20; ++i) start.undoStack.push_back(grayMask(static_cast<uchar>(i)));
    start.maskImageCG = grayMask(100);
    // A redo entry is present so that the first invert has to drop it.
    start.redoStack = {grayMask(7)};
    Store store = makeStore(start);
    // Each level becomes 255 minus itself: 100 turns into 155, and the second invert brings back
    // 100.
    for (const uchar inverse : {155, 100}) {
        store.send(Wizard::InvertMaskTapped{}, [inverse](State& s, const State& after) {
            ASSERT_TRUE(after.maskImageCG);
            EXPECT_TRUE(allBytes(after.maskImageCG->image(), inverse));
            // An invert records the old mask without trimming the history, so two of them take it
            // from 20 to 22.
            s.undoStack.push_back(*s.maskImageCG);
            s.redoStack.clear();
            s.maskImageCG = after.maskImageCG;
            s.maskDisplayImage = after.maskImageCG;
        });
    }
    EXPECT_EQ(store.state().undoStack.size(), 22u);
    const SendableCGImage stroke = grayMask(255);
    store.send(Wizard::MaskStrokeCompleted{stroke}, [&](State& s) {
        s.undoStack.push_back(*s.maskImageCG);
        // A stroke adds one entry and drops at most one, so 22 stays 22 and is not cut back to 20.
        s.undoStack.erase(s.undoStack.begin());  // one entry only
        s.maskImageCG = stroke;
        s.maskDisplayImage = stroke;
    });
    EXPECT_EQ(store.state().undoStack.size(), 22u);
}

TEST_F(InpaintingWizardFeatureTest, ClearUndoRedoAndTheirEmptyCases) {
    const SendableCGImage painted = grayMask(255);
    State start = prepared();
    start.maskImageCG = painted;
    start.maskDisplayImage = painted;
    start.redoStack = {grayMask(1)};
    Store store = makeStore(start);

    // Redo moves the current mask to the undo history, and the undo after it does the reverse,
    // which leaves both stacks as they were at the start.
    store.send(Wizard::RedoTapped{}, [&](State& s) {
        s.redoStack.clear();
        s.undoStack = {painted};
        s.maskImageCG = start.redoStack[0];
        s.maskDisplayImage = start.redoStack[0];
    });
    store.send(Wizard::UndoTapped{}, [&](State& s) {
        s.undoStack.clear();
        s.redoStack = {start.redoStack[0]};
        s.maskImageCG = painted;
        s.maskDisplayImage = painted;
    });
    store.send(Wizard::UndoTapped{});  // empty history: nothing

    // Clearing is itself a step that can be undone: the painted mask is recorded and the redo
    // history emptied. The new blank mask has no display picture.
    store.send(Wizard::ClearMaskTapped{}, [&](State& s, const State& after) {
        expectBlank(after.maskImageCG, {8, 6});
        s.undoStack = {painted};
        s.redoStack.clear();
        s.maskImageCG = after.maskImageCG;
        s.maskDisplayImage.reset();
    });
    // Undo sets the display picture from the mask it restores, so the painted mask is visible
    // again although clearing had removed its picture.
    store.send(Wizard::UndoTapped{}, [&](State& s) {
        s.redoStack = {*s.maskImageCG};
        s.undoStack.clear();
        s.maskImageCG = painted;  // the painted mask is back
        s.maskDisplayImage = painted;
    });
    const SendableCGImage stroke = grayMask(128);
    store.send(Wizard::MaskStrokeCompleted{stroke}, [&](State& s) {
        s.undoStack = {painted};
        s.redoStack.clear();
        s.maskImageCG = stroke;
        s.maskDisplayImage = stroke;
    });
    store.send(Wizard::RedoTapped{});  // a new stroke emptied the redo history: nothing

    // Without a prepared size, clear keeps the mask and only hides its picture.
    State unsized = start;
    // The blank mask is made from the prepared size, so without one there is nothing to replace
    // the mask with.
    unsized.sourceProcessedSize.reset();
    unsized.redoStack.clear();
    Store other = makeStore(unsized);
    other.send(Wizard::ClearMaskTapped{}, [&](State& s) {
        // The unchanged mask is still recorded in the history, so an undo after this clear brings
        // back the same mask and its picture.
        s.undoStack = {painted};
        s.maskDisplayImage.reset();
    });
    other.send(Wizard::InvertMaskTapped{}, [](State& s, const State& after) {
        EXPECT_TRUE(allBytes(after.maskImageCG->image(), 0));
        s.undoStack.push_back(*s.maskImageCG);
        s.maskImageCG = after.maskImageCG;
        // An inverted white mask is all black, yet it gets a display picture, unlike the blank
        // mask a clear makes.
        s.maskDisplayImage = after.maskImageCG;
    });
    Store empty = makeStore();
    empty.send(Wizard::InvertMaskTapped{});  // no mask: nothing
}

TEST_F(InpaintingWizardFeatureTest, BrushToolLoupeAndPrompt) {
    struct Case {
        double sent;
        double kept;
    };
    // The size is held between 5 and 200: 3 becomes 5, 250 becomes 200, and the two limits
    // themselves pass unchanged.
    for (const Case c : {Case{3, 5}, Case{250, 200}, Case{80, 80}, Case{5, 5}, Case{200, 200}}) {
        SCOPED_TRACE(c.sent);
        Store store = makeStore();
        store.send(Wizard::BrushSizeChanged{c.sent}, [&](State& s) { s.brushSize = c.kept; });
    }
    Store store = makeStore();
    store.send(Wizard::ToolSelected{Wizard::MaskTool::eraser},
               [](State& s) { s.currentTool = Wizard::MaskTool::eraser; });
    store.send(Wizard::ToggleLoupe{}, [](State& s) { s.isLoupeEnabled = true; });
    store.send(Wizard::ToggleLoupe{}, [](State& s) { s.isLoupeEnabled = false; });
    store.send(Wizard::PromptChanged{"a red door"}, [](State& s) { s.prompt = "a red door"; });
    // The binding names the field by a member pointer and writes the value into it, so this field
    // needs no action of its own.
    store.send(kit::store::BindingAction<State>(&State::loupeMagnification, 4.0),
               [](State& s) { s.loupeMagnification = 4.0; });
    store.send(Wizard::Dismiss{});  // answered by the generation feature
}

// The hand-over.

TEST_F(InpaintingWizardFeatureTest, DoneHandsOverATwoLevelMaskAndKeepsTheGrays) {
    QImage soft(4, 1, QImage::Format_Grayscale8);
    // The values lie on both sides of the threshold: 127 becomes 0 and 128 becomes 255.
    const uchar levels[] = {0, 127, 128, 255};
    for (int x = 0; x < 4; ++x) soft.scanLine(0)[x] = levels[x];
    State start = prepared(Step::generate);
    start.maskImageCG = SendableCGImage(soft);
    start.prompt = "ivy";
    Store store = makeStore(start);
    // Starting changes no state; the result leaves the wizard only as the action received next.
    store.send(Wizard::StartGenerationTapped{});
    // The default-built action matches although the real one carries pictures and a prompt, so the
    // match says nothing about the content. The checks below read it from the returned action.
    const Action received = store.receive(Wizard::TransferToGeneration{});
    // The pointer refers into `received`, which therefore has to be a named variable that outlives
    // the checks.
    const auto* transfer = std::get_if<Wizard::TransferToGeneration>(&received);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->sourceImage, *start.sourceImageCG);
    EXPECT_EQ(transfer->prompt, "ivy");
    const QImage& handed = transfer->mask.image();
    // The handed mask keeps the size of the wizard's mask, 4 by 1, not the prepared size of 8 by
    // 6. It is asserted because four bytes of the row are read below.
    ASSERT_EQ(handed.size(), QSize(4, 1));
    EXPECT_EQ(handed.format(), QImage::Format_Grayscale8);
    const std::vector<uchar> expected = {0, 0, 255, 255};
    EXPECT_EQ(std::vector<uchar>(handed.constScanLine(0), handed.constScanLine(0) + 4), expected);
    // The wizard's own mask (unchanged in the state) keeps its grays.
    EXPECT_EQ(store.state().maskImageCG->image().constScanLine(0)[1], 127);

    // The first state has a source but no mask, the second has neither. The loop copies each one
    // because it removes the mask.
    for (State incomplete : {prepared(Step::generate), State{}}) {
        incomplete.maskImageCG.reset();
        Store without = makeStore(incomplete);
        without.send(Wizard::StartGenerationTapped{});
        without.finish();  // nothing handed over
    }
}

// Values and actions.

TEST(InpaintingWizardValuesTest, RawValuesAndActionEquality) {
    EXPECT_EQ(Step::fromRawValue(1), Step::paintMask);
    // The steps have the raw values 0 to 2, so 3 and -1 lie just outside on either side.
    EXPECT_FALSE(Step::fromRawValue(3));
    EXPECT_FALSE(Step::fromRawValue(-1));
    ASSERT_EQ(Step::allCases.size(), 3u);
    EXPECT_EQ(Step::allCases[2], Step::generate);
    EXPECT_EQ(Wizard::MaskTool::fromRawValue("Eraser"), Wizard::MaskTool::eraser);
    // The lookup of a tool by its raw value is case-sensitive.
    EXPECT_FALSE(Wizard::MaskTool::fromRawValue("eraser"));
    EXPECT_EQ(Wizard::MaskTool(Wizard::MaskTool::brush).rawValue(), "Brush");

    // Equality ignores the mask's pixels. A test that needs them has to look at the state or at
    // the received action.
    EXPECT_EQ(Action(Wizard::MaskStrokeCompleted{grayMask(1)}), Action(Wizard::MaskStrokeCompleted{grayMask(2)}));
    EXPECT_EQ(Action(Wizard::SourceImageSet{grayMask(1), "/a.png"}),
              Action(Wizard::SourceImageSet{grayMask(2), "/a.png"}));
    // The URL does count, so a picture that arrives for another file is not mistaken for the
    // expected one.
    EXPECT_NE(Action(Wizard::SourceImageSet{grayMask(1), "/a.png"}),
              Action(Wizard::SourceImageSet{grayMask(1), "/b.png"}));
    EXPECT_NE(Action(Wizard::BrushSizeChanged{5}), Action(Wizard::BrushSizeChanged{6}));
    EXPECT_NE(Action(Wizard::UndoTapped{}), Action(Wizard::RedoTapped{}));

    State state = prepared(Step::sourceImage);
    // The blank mask is enough to start, and the step is not asked about: this state is still on
    // the first one.
    EXPECT_TRUE(state.canProceedFromSourceImage() && state.canStartGeneration());
    state.isProcessingSource = true;
    EXPECT_FALSE(state.canProceedFromSourceImage());
    EXPECT_FALSE(State{}.canStartGeneration());
}

TEST(InpaintingWizardValuesTest, BlankMaskDropsFractionsAndRefusesEmptySizes) {
    // Both sides are cut to whole pixels, 640.9 to 640 and 480.2 to 480.
    expectBlank(Wizard::blankMask(QSizeF(640.9, 480.2)), {640, 480});
    // A width of 0.5 is above zero but is cut to 0 pixels, so the size has to be judged after the
    // cut.
    EXPECT_FALSE(Wizard::blankMask(QSizeF(0.5, 10)));
    EXPECT_FALSE(Wizard::blankMask(QSizeF(-3, 10)));
    // A width of 1e12 is beyond the range of a 32-bit int, which is what QImage takes, so there is
    // no mask instead of one with a wrong size.
    EXPECT_FALSE(Wizard::blankMask(QSizeF(1e12, 10)));
}

}  // namespace
}  // namespace quorvane
