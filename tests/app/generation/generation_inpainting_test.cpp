// Inpainting set-up, driven through the TestStore: the source and its blank mask,
// mask editing, clearing, and the inpainting wizard's presentation and hand-over.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <QImage>

#include "app/features/generation/generation_feature.h"
#include "core/services/preprocessing_error.h"
#include "kit/store/test_store.h"
#include "tests/app/generation/generation_store_test.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using State = GenerationFeature::State;
using Action = GenerationFeature::Action;
using Store = testing::GenerationStore;
using G = GenerationFeature;
using Wizard = InpaintingWizardFeature;
using WizardAction = kit::store::PresentationAction<Wizard::Action>;

// QImage's constructor leaves the pixels uninitialised, so the fill is what makes the content
// known. In an 8-bit gray image the fill value is stored as the byte of each pixel, which lets
// allBytesAre compare bytes directly.
QImage grayImage(int width, int height, uchar value) {
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(value);
    return image;
}

/// Whether every pixel byte of an 8-bit gray image is `value`.
bool allBytesAre(const QImage& image, uchar value) {
    // In another format a byte would be one colour channel or a palette index, not a gray level.
    // The check also turns away a null image, whose size is 0 x 0 and which would otherwise pass
    // because the loops never run.
    if (image.format() != QImage::Format_Grayscale8) return false;
    // QImage pads each row to a multiple of four bytes, so the walk goes row by row and stops at
    // the width. A 30 pixel wide gray image has 32 bytes per row, and the last two say nothing
    // about the picture.
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] != value) return false;
        }
    }
    return true;
}

/// A state with a prepared source and a painted mask, as after a hand-over.
State configured() {
    State s;
    s.isInpaintingEnabled = true;
    // The bitmap, the mask and the processed size agree on 40 x 30, half the 80 x 60 original,
    // which is why the source also counts as resized. Change one of these and the others must
    // follow.
    s.inpaintSourceImageCG = SendableCGImage(grayImage(40, 30, 100));
    s.inpaintSourceImage = SendableNSImage(s.inpaintSourceImageCG->image());
    s.inpaintSourceImageURL = "/pictures/room.png";
    s.inpaintSourceOriginalSize = QSizeF(80, 60);
    s.inpaintSourceProcessedSize = QSizeF(40, 30);
    s.inpaintSourceWasResized = true;
    s.maskImageCG = SendableCGImage(grayImage(40, 30, 255));
    s.maskImage = SendableNSImage(s.maskImageCG->image());
    s.isPaintingMask = true;
    return s;
}

/// Every source and mask field back to its initial value; inpainting stays on or
/// off, in its mode (the states here hold nothing else).
void withoutSource(State& s) {
    // Starting from a default State, not resetting fields one at a time, makes the expectation
    // strict: a source or mask field that the action forgets to clear shows up as a difference. A
    // test that sets another field, such as a prompt, must have it copied here too, or the
    // expectation would wrongly demand that it is cleared.
    State cleared;
    cleared.isInpaintingEnabled = s.isInpaintingEnabled;
    cleared.inpaintingMode = s.inpaintingMode;
    s = cleared;
}

struct GenerationInpaintingTest : testing::GenerationStoreTest {
    testing::TempDir folder{"quorvane-inpainting"};
    // Built from `folder`, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    fs::path picture = folder / "source.png";

    // The display picture is read from disk, so a real file is needed even though the tests
    // replace the preprocessing. QImage::save picks the format from the .png suffix. The 30 x 20
    // size differs from what the replaced preprocessing returns for large sources, so the two
    // pictures can be told apart.
    GenerationInpaintingTest() {
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        image.save(QString::fromStdString(picture.string()));
    }
};

TEST_F(GenerationInpaintingTest, LargeSourceGetsAFittedBlankMaskAndNothingToShowForIt) {
    const SendableCGImage processed(grayImage(2048, 1365, 50));
    // The replacement ignores the file and answers as for a large photo: 3000 x 2000 brought to a
    // width of 2048 gives a height of 2000 * 2048 / 3000 = 1365.3, taken as 1365.
    feature.dependencies.imagePreprocessingService.processInpaintSource = [&](const fs::path&) {
        return ImagePreprocessingService::InpaintSourceResult{processed.image(), QSizeF(3000, 2000), QSizeF(2048, 1365),
                                                              true};
    };
    // An 8 x 8 mask from an earlier source is in place, so the test can see that the drop discards
    // it at once, before the new source is ready.
    State initial;
    initial.maskImageCG = SendableCGImage(grayImage(8, 8, 255));
    initial.maskImage = SendableNSImage(initial.maskImageCG->image());
    Store store = makeStore(initial);
    store.send(G::InpaintSourceDropped{picture}, [](State& s) {
        s.isInpaintingEnabled = true;
        s.isProcessingInpaintSource = true;
        s.maskImage.reset();
        s.maskImageCG.reset();
    });
    // The display picture and the prepared bitmap arrive in separate actions, and this one comes
    // first. The picture is made inside the feature, so the expectation copies it from the reached
    // state after checking its size: 30 x 20 as in the file, not 2048 x 1365.
    store.receive(G::InpaintSourceSet{{}, picture}, [&](State& s, const State& reached) {
        ASSERT_TRUE(reached.inpaintSourceImage);
        EXPECT_EQ(reached.inpaintSourceImage->image().size(), QSize(30, 20));
        s.inpaintSourceImage = reached.inpaintSourceImage;
        s.inpaintSourceImageURL = picture;
    });
    store.receive(G::InpaintSourceProcessingCompleted{}, [&](State& s, const State& reached) {
        s.isProcessingInpaintSource = false;
        s.inpaintSourceImageCG = processed;
        s.inpaintSourceOriginalSize = QSizeF(3000, 2000);
        s.inpaintSourceProcessedSize = QSizeF(2048, 1365);
        s.inpaintSourceWasResized = true;
        // The feature makes this mask itself, so it is adopted from the reached state here and its
        // size and bytes are checked after the store has finished.
        ASSERT_TRUE(reached.maskImageCG);
        s.maskImageCG = reached.maskImageCG;
    });
    store.finish();
    const QImage& mask = store.state().maskImageCG->image();
    EXPECT_EQ(mask.size(), QSize(2048, 1365));
    EXPECT_TRUE(allBytesAre(mask, 0));
    // A blank mask has a bitmap for the request but no display image, since there is nothing
    // painted to draw over the picture.
    EXPECT_FALSE(store.state().maskImage);
}

TEST_F(GenerationInpaintingTest, BrowsingForASourceAsksForAnImageToEdit) {
    // Starts empty so that a panel that was never opened also fails: an empty optional is not
    // equal to ImageUse::edit.
    std::optional<OpenPanelClient::ImageUse> asked;
    feature.dependencies.openPanel.selectImageFile = [&asked](OpenPanelClient::ImageUse use) {
        asked = use;
        return std::optional<fs::path>();
    };
    Store store = makeStore();
    store.send(G::BrowseInpaintSource{});
    store.finish();  // a cancelled panel sends nothing
    EXPECT_EQ(asked, OpenPanelClient::ImageUse::edit);
}

TEST_F(GenerationInpaintingTest, SourceThatCannotBePreparedLeavesNoBitmapAndNoMask) {
    feature.dependencies.imagePreprocessingService.processInpaintSource =
        [](const fs::path& url) -> ImagePreprocessingService::InpaintSourceResult {
        // The exception must not escape the effect: it comes back as the same completion action a
        // success uses, only without a result.
        throw PreprocessingError::imageLoadFailed(url);
    };
    // A text file cannot be read as a picture either, so no InpaintSourceSet is expected between
    // the drop and the completion, and the earlier display picture and its path remain.
    const fs::path notAPicture = folder / "notes.txt";
    testing::writeText(notAPicture, "text");
    Store store = makeStore(configured());
    store.send(G::InpaintSourceDropped{notAPicture}, [](State& s) {
        s.isProcessingInpaintSource = true;
        s.maskImage.reset();
        s.maskImageCG.reset();
    });
    // The earlier picture stays shown; nothing is usable and no message is shown.
    store.receive(G::InpaintSourceProcessingCompleted{}, [](State& s) {
        s.isProcessingInpaintSource = false;
        s.inpaintSourceImageCG.reset();
        s.inpaintSourceOriginalSize.reset();
        s.inpaintSourceProcessedSize.reset();
        s.inpaintSourceWasResized = false;
    });
}

TEST_F(GenerationInpaintingTest, ClearingTheSourceWhileItIsPreparedDropsTheRun) {
    std::promise<void> release;
    // A shared_future can be copied into the stored callable, while a plain future can only be
    // moved.
    std::shared_future<void> released = release.get_future().share();
    feature.dependencies.imagePreprocessingService.processInpaintSource = [released](const fs::path&) {
        released.wait();
        return ImagePreprocessingService::InpaintSourceResult{grayImage(4, 4, 0), QSizeF(4, 4), QSizeF(4, 4), false};
    };
    State initial = configured();
    // Chosen explicitly so that withoutSource has a mode to carry over when the source is cleared.
    initial.inpaintingMode = G::InpaintingMode::controlGuidedInpainting;
    Store store = makeStore(initial);
    store.send(G::InpaintSourceDropped{picture}, [](State& s) {
        s.isProcessingInpaintSource = true;
        s.maskImage.reset();
        s.maskImageCG.reset();
    });
    // Sent while the preparation is still blocked. The cleared state also has
    // isProcessingInpaintSource back at its initial value, so the form does not go on waiting for
    // a result that will not come.
    store.send(G::ClearInpaintSource{}, withoutSource);
    // The blocked preparation has to be let go before finish, or it could never end. Its 4 x 4
    // result then exists, but must not reach the state.
    release.set_value();
    store.finish();  // fails for any action of the cancelled run
}

// A second source replaces the first one's run: the earlier picture and its mask
// size never land over the later source, whichever run ends last.
TEST_F(GenerationInpaintingTest, ALaterSourceReplacesARunStillInFlight) {
    const fs::path later = folder / "later.png";
    QImage laterImage(50, 40, QImage::Format_RGB32);
    laterImage.fill(Qt::darkBlue);
    laterImage.save(QString::fromStdString(later.string()));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Tells the test that the first preparation has really begun. Without that, the second drop
    // could cancel the first run before it reached the service, and the test would pass without
    // two runs ever overlapping. It can be fulfilled only once, so the first picture may be
    // prepared only once.
    std::promise<void> firstStarted;
    feature.dependencies.imagePreprocessingService.processInpaintSource = [&, released](const fs::path& url) {
        // The two answers differ in size and gray level, 30 x 20 against 50 x 40, so a result that
        // lands in the wrong place is visible in the final sizes.
        if (url == picture) {
            firstStarted.set_value();
            released.wait();
            return ImagePreprocessingService::InpaintSourceResult{grayImage(30, 20, 7), QSizeF(30, 20),
                                                                  QSizeF(30, 20), false};
        }
        return ImagePreprocessingService::InpaintSourceResult{grayImage(50, 40, 9), QSizeF(50, 40), QSizeF(50, 40),
                                                              false};
    };
    Store store = makeStore();
    const auto dropped = [](State& s) {
        s.isInpaintingEnabled = true;
        s.isProcessingInpaintSource = true;
    };
    store.send(G::InpaintSourceDropped{picture}, dropped);
    store.receive(G::InpaintSourceSet{{}, picture}, [&](State& s, const State& reached) {
        s.inpaintSourceImage = reached.inpaintSourceImage;
        s.inpaintSourceImageURL = picture;
    });
    firstStarted.get_future().wait();
    // No change is listed: inpainting is already on, processing is already under way and there is
    // no mask to drop yet.
    store.send(G::InpaintSourceDropped{later});
    store.receive(G::InpaintSourceSet{{}, later}, [&](State& s, const State& reached) {
        s.inpaintSourceImage = reached.inpaintSourceImage;
        s.inpaintSourceImageURL = later;
    });
    store.receive(G::InpaintSourceProcessingCompleted{}, [&](State& s, const State& reached) {
        s.isProcessingInpaintSource = false;
        s.inpaintSourceImageCG = reached.inpaintSourceImageCG;
        // Original and processed size are equal here, so inpaintSourceWasResized keeps its initial
        // value and is not listed.
        s.inpaintSourceOriginalSize = s.inpaintSourceProcessedSize = QSizeF(50, 40);
        s.maskImageCG = reached.maskImageCG;
    });
    // Released only after the later source is complete, so the replaced run ends last. That is the
    // order in which a stale result would overwrite the newer one.
    release.set_value();
    store.finish();  // fails for any action of the replaced run
    EXPECT_EQ(store.state().inpaintSourceImage->image().size(), QSize(50, 40));
    EXPECT_EQ(store.state().inpaintSourceImageCG->image().size(), QSize(50, 40));
    EXPECT_EQ(store.state().maskImageCG->image().size(), QSize(50, 40));
}

TEST_F(GenerationInpaintingTest, SwitchingOffClearsTheSourceButKeepsTheMode) {
    State initial = configured();
    initial.inpaintingMode = G::InpaintingMode::controlGuidedInpainting;
    Store store = makeStore(initial);
    // The switch itself changes only the flag. The source and mask go with the ClearInpaintSource
    // that the feature sends to itself next, so the two steps are expected separately.
    store.send(G::ToggleInpainting{false}, [](State& s) { s.isInpaintingEnabled = false; });
    store.receive(G::ClearInpaintSource{}, withoutSource);
    // Switching on again restores nothing: the flag is the only change, and the source has to be
    // chosen anew.
    store.send(G::ToggleInpainting{true}, [](State& s) { s.isInpaintingEnabled = true; });
}

TEST_F(GenerationInpaintingTest, MaskEditing) {
    Store store = makeStore(configured());
    // A middle gray shows that inverting is exact and not a swap of black and white: 255 - 128 =
    // 127, and a second time 255 - 127 = 128.
    const SendableCGImage painted(grayImage(40, 30, 128));
    store.send(G::MaskUpdated{painted}, [&](State& s) {
        s.maskImageCG = painted;
        s.maskImage = SendableNSImage(painted.image());
    });
    store.send(G::InvertMask{}, [](State& s, const State& reached) {
        ASSERT_TRUE(reached.maskImageCG && reached.maskImage);
        EXPECT_TRUE(allBytesAre(reached.maskImageCG->image(), 127));
        // Equal cache keys mean that both wrappers hold the same shared QImage data, so the
        // displayed mask cannot drift from the one that is sent.
        EXPECT_EQ(reached.maskImage->image().cacheKey(), reached.maskImageCG->image().cacheKey());
        s.maskImageCG = reached.maskImageCG;
        s.maskImage = reached.maskImage;
    });
    store.send(G::InvertMask{}, [](State& s, const State& reached) {
        EXPECT_TRUE(allBytesAre(reached.maskImageCG->image(), 128));  // back byte for byte
        s.maskImageCG = reached.maskImageCG;
        s.maskImage = reached.maskImage;
    });
    // Clearing makes a new black mask of the processed size, 40 x 30, and does not remove the
    // mask: only the display image becomes empty.
    store.send(G::ClearMask{}, [](State& s, const State& reached) {
        ASSERT_TRUE(reached.maskImageCG);
        EXPECT_EQ(reached.maskImageCG->image().size(), QSize(40, 30));
        EXPECT_TRUE(allBytesAre(reached.maskImageCG->image(), 0));
        s.maskImageCG = reached.maskImageCG;
        s.maskImage.reset();
    });
    store.send(G::ToggleMaskPainting{}, [](State& s) { s.isPaintingMask = false; });
    store.send(G::InpaintingModeSelected{G::InpaintingMode::controlGuidedInpainting},
               [](State& s) { s.inpaintingMode = G::InpaintingMode::controlGuidedInpainting; });
}

TEST_F(GenerationInpaintingTest, MaskActionsWithoutASizeOrAMask) {
    // No processed size: the mask is kept, only its display goes.
    State initial = configured();
    // The blank mask takes its size from this field, so without it ClearMask cannot build a
    // replacement.
    initial.inpaintSourceProcessedSize.reset();
    Store store = makeStore(initial);
    store.send(G::ClearMask{}, [](State& s) { s.maskImage.reset(); });

    // On a fresh state both actions must leave the state as it is, neither failing on the absent
    // mask nor creating one.
    Store empty = makeStore();
    empty.send(G::InvertMask{});
    empty.send(G::ClearMask{});
}

TEST_F(GenerationInpaintingTest, WizardOpensAtItsMaskPageWithAPreparedSource) {
    const State initial = configured();
    Store store = makeStore(initial);
    store.send(G::ShowInpaintingWizard{}, [&](State& s) {
        // Built up from a default wizard state, so a field that the feature passes on beyond these
        // would show as a difference.
        Wizard::State wizard;
        wizard.sourceImage = initial.inpaintSourceImage;
        wizard.sourceImageCG = initial.inpaintSourceImageCG;
        wizard.sourceProcessedSize = QSizeF(40, 30);
        wizard.sourceOriginalSize = QSizeF(80, 60);
        wizard.sourceWasResized = true;
        wizard.maskImageCG = initial.maskImageCG;
        wizard.maskDisplayImage = initial.maskImage;
        // With a prepared source the choosing step has nothing left to do, so the wizard opens
        // where the mask is painted.
        wizard.currentStep = Wizard::State::WizardStep::paintMask;
        s.inpaintingWizard = wizard;  // neither the source's file nor the prompt
    });

    // Only the display picture, no prepared bitmap: the wizard starts empty.
    State partial;
    partial.inpaintSourceImage = initial.inpaintSourceImage;
    partial.prompt = "a cat";
    Store starting = makeStore(partial);
    starting.send(G::ShowInpaintingWizard{}, [](State& s) { s.inpaintingWizard = Wizard::State(); });
}

TEST_F(GenerationInpaintingTest, HandOverSetsSourceMaskModeAndPrompt) {
    const SendableCGImage source(grayImage(64, 48, 90));
    const SendableCGImage mask(grayImage(64, 48, 255));
    // The mode after the hand-over depends on the processed guide, not on the guide picture alone:
    // the second row has a guide but no processed version and falls back to pure inpainting.
    struct Case {
        const char* name;
        bool guide;
        bool processed;
        G::InpaintingMode expected;
    };
    for (const Case& c : {Case{"processed guide", true, true, G::InpaintingMode::controlGuidedInpainting},
                          Case{"guide whose processing failed", true, false, G::InpaintingMode::pureInpainting},
                          Case{"no guide", false, false, G::InpaintingMode::pureInpainting}}) {
        SCOPED_TRACE(c.name);
        State initial;
        initial.prompt = "an old prompt";
        // The hand-over brings neither a file nor an original size. Both are filled beforehand to
        // show that they keep their values, even though the new bitmap is 64 x 48.
        initial.inpaintSourceImageURL = "/pictures/kept.png";
        initial.inpaintSourceOriginalSize = QSizeF(3000, 2000);
        if (c.guide) initial.guideImage = SendableNSImage(grayImage(4, 4, 1));
        if (c.processed) {
            initial.processedGuideCGImages.emplace(GuideImageMode::canny, SendableCGImage(grayImage(4, 4, 2)));
        }
        initial.inpaintingWizard = Wizard::State();
        Store store = makeStore(initial);
        // The wizard's own action changes nothing in the parent state. The feature answers it with
        // InpaintingWizardCompleted, and that action closes the wizard and fills the form.
        store.send(G::InpaintingWizard{WizardAction::presented(Wizard::TransferToGeneration{source, mask, ""})});
        store.receive(G::InpaintingWizardCompleted{source, mask, ""}, [&](State& s) {
            s.inpaintingWizard.dismiss();
            s.isInpaintingEnabled = true;
            s.inpaintSourceImageCG = source;
            s.maskImageCG = mask;
            s.inpaintSourceImage = SendableNSImage(source.image());
            s.maskImage = SendableNSImage(mask.image());
            s.inpaintSourceProcessedSize = QSizeF(64, 48);  // original size and file stay
            s.inpaintingMode = c.expected;
            // The wizard hands over no prompt: the one typed here stays.
        });
        store.finish();
        EXPECT_TRUE(store.state().hasInpaintingConfigured());
        EXPECT_EQ(store.state().prompt, "an old prompt");
    }
}

TEST_F(GenerationInpaintingTest, HandedOverPromptReplacesTheTypedOneOnlyWhenItHasText) {
    const SendableCGImage source(grayImage(64, 48, 90));
    const SendableCGImage mask(grayImage(64, 48, 255));
    for (const auto& [handed, expected] : {std::pair{"", "a red fox"}, std::pair{"a blue door", "a blue door"}}) {
        SCOPED_TRACE(handed);
        State initial;
        initial.prompt = "a red fox";
        Store store = makeStore(initial);
        // Only the prompt is looked at here; the rest of the hand-over is checked above.
        store.send(G::InpaintingWizardCompleted{source, mask, handed},
                   [](State& e, const State& reached) { e = reached; });
        // With \"a blue door\" handed over, the typed \"a red fox\" is gone. The expectation above
        // accepts whatever state was reached, so this line is the only check the test makes.
        EXPECT_EQ(store.state().prompt, expected);
    }
}

TEST_F(GenerationInpaintingTest, WizardCloseButtonClosesItAndTouchesNothingElse) {
    State initial = configured();
    initial.inpaintingWizard = Wizard::State();
    Store store = makeStore(initial);
    // The source, mask and mode of the configured state are not listed as changed, so closing the
    // wizard must leave them alone.
    store.send(G::InpaintingWizard{WizardAction::presented(Wizard::Dismiss{})},
               [](State& s) { s.inpaintingWizard.dismiss(); });
}

}  // namespace
}  // namespace quorvane
