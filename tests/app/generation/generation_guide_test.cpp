// The guide image, driven through the TestStore with a fake preprocessing client:
// drop, the picture shown, the processed modes, failure, clearing, mode and strength.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>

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
using Result = ImagePreprocessingService::PreprocessingResult;

// Follows a guide image from drop to removal. A drop clears the old tiles and starts a run that
// sends the picture as GuideImageSet, if the file can be read as one, and then the processed modes
// or a failure; clearing, or a later drop, cancels that run. Preprocessing is replaced by a fake,
// which some tests block on a future so that they decide when it ends. The fake therefore has to
// run on another thread than the test, or the wait would never finish. The expected changes come
// from the same result that the fake returns.
QImage filled(int width, int height, int gray) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(gray, gray, gray));
    return image;
}

/// What preprocessing gives for a 3000 by 2000 picture: fitted to 2048 by 1365,
/// with every mode but pose (no person in it). Small images stand in for the modes.
Result largePictureResult() {
    Result result;
    result.images = {{GuideImageMode::original, filled(8, 6, 200)},
                     {GuideImageMode::depth, filled(8, 6, 90)},
                     {GuideImageMode::canny, filled(8, 6, 30)},
                     {GuideImageMode::hed, filled(8, 6, 60)}};
    result.originalSize = QSizeF(3000, 2000);
    // The longer side sets the scale: 2048 / 3000 applied to 2000 gives 1365.33, which is held as
    // 1365.
    result.processedSize = QSizeF(2048, 1365);
    result.wasResized = true;
    return result;
}

/// What the arrival of `result` changes.
void applyResult(State& s, const Result& result) {
    s.isProcessingGuideImage = false;
    s.guideImageOriginalSize = result.originalSize;
    s.guideImageProcessedSize = result.processedSize;
    s.guideImageWasResized = result.wasResized;
    // Both maps get an entry for each mode in the result. A mode the result lacks is neither added
    // nor removed, so old tiles only disappear because the drop clears them beforehand.
    for (const auto& [mode, image] : result.images) {
        s.processedGuideCGImages.insert_or_assign(mode, SendableCGImage(image));
        s.processedGuideImages.insert_or_assign(mode, SendableNSImage(image));
    }
}

struct GenerationGuideTest : testing::GenerationStoreTest {
    // The paths below are initialised from this folder, and members are built in declaration
    // order, so it has to stay in front of them.
    testing::TempDir folder{"quorvane-guide"};
    fs::path picture = folder / "guide.png";
    fs::path notAPicture = folder / "notes.png";

    GenerationGuideTest() {
        filled(30, 20, 128).save(QString::fromStdString(picture.string()));
        // The name ends in .png but the content is text, so the file has to be turned down by
        // reading it and not by its extension.
        testing::writeText(notAPicture, "not an image");
    }

    /// A state with a finished guide in canny mode, as a second drop finds it.
    static State withProcessedGuide() {
        State s;
        const Result earlier = largePictureResult();
        applyResult(s, earlier);
        s.guideImage = SendableNSImage(filled(4, 4, 10));
        s.guideImageURL = "/earlier.png";
        // Canny and 0.6 differ from the defaults, original and 0.75, so a test can see whether an
        // action resets them or leaves them.
        s.selectedGuideMode = GuideImageMode::canny;
        s.guideStrength = 0.6f;
        return s;
    }
};

TEST_F(GenerationGuideTest, ALargePictureIsHeldFittedAsPreprocessingFitsIt) {
    // Held as preprocessing fits it, not whole; a line a pixel high, which fitting
    // would empty, is held as it is.
    const std::pair<QSize, QSize> cases[] = {{{4096, 100}, {2048, 50}}, {{4097, 1}, {4097, 1}}};
    // 4096 by 100 is halved to 2048 by 50. For 4097 by 1 the scale is just under one half, so the
    // height would round to 0 and leave an empty image; 4096 by 1 would give exactly one half and
    // miss that case.
    for (const auto& [read, held] : cases) {
        SCOPED_TRACE(read.width());
        const fs::path wide = folder / "wide.png";
        filled(read.width(), read.height(), 90).save(QString::fromStdString(wide.string()));
        const Result result = largePictureResult();
        // The fake is put in place before makeStore(), as in the other tests that set one. It
        // refers to result, which is declared ahead of the store and so outlives it.
        feature.dependencies.imagePreprocessingService.processAllModes = [&](const fs::path&) { return result; };
        Store store = makeStore(State());
        store.send(G::GuideImageDropped{wide}, [](State& s) { s.isProcessingGuideImage = true; });
        // The expected action carries an empty image and still matches, because GuideImageSet is
        // compared by its URL. The picture itself is checked through the reached state and then
        // copied into the expected one, as the test has no decoded image of its own to offer.
        store.receive(G::GuideImageSet{{}, wide}, [&](State& s, const State& reached) {
            ASSERT_TRUE(reached.guideImage);
            EXPECT_EQ(reached.guideImage->image().size(), held);
            s.guideImage = reached.guideImage;
            s.guideImageURL = wide;
        });
        store.receive(G::GuideImageProcessingCompleted{result}, [&](State& s) { applyResult(s, result); });
        store.finish();
    }
}

TEST_F(GenerationGuideTest, DropShowsThePictureThenStoresEveryProcessedMode) {
    const Result result = largePictureResult();
    std::promise<void> release;
    // The fake is stored as a copyable function object, and a shared_future can be copied into it
    // where a plain future could not.
    std::shared_future<void> released = release.get_future().share();
    feature.dependencies.imagePreprocessingService.processAllModes = [&, released](const fs::path& url) {
        EXPECT_EQ(url, picture);
        released.wait();
        return result;
    };
    Store store = makeStore(withProcessedGuide());
    // Before any result: no tiles, the original mode, processing; picture, strength and sizes stay.
    store.send(G::GuideImageDropped{picture}, [](State& s) {
        s.isProcessingGuideImage = true;
        s.processedGuideImages.clear();
        s.processedGuideCGImages.clear();
        s.selectedGuideMode = GuideImageMode::original;
    });
    store.receive(G::GuideImageSet{{}, picture}, [&](State& s, const State& reached) {
        ASSERT_TRUE(reached.guideImage);
        // The small picture is held at its real size of 30 by 20, since fitting only shrinks what
        // is too large.
        EXPECT_EQ(reached.guideImage->image().size(), QSize(30, 20));
        s.guideImage = reached.guideImage;
        s.guideImageURL = picture;
    });
    // Processing is let go only after the picture has arrived, which shows that the picture
    // doesn't wait for the processed modes.
    release.set_value();
    store.receive(G::GuideImageProcessingCompleted{result}, [&](State& s) { applyResult(s, result); });
    store.finish();

    const State& s = store.state();
    EXPECT_TRUE(s.guideImageWasResized);
    // These sizes come from the processing result and not from the 30 by 20 picture in the folder.
    EXPECT_EQ(s.guideImageProcessedSize, QSizeF(2048, 1365));
    // The result had no pose image, and the missing mode must stay absent instead of getting an
    // empty tile.
    EXPECT_EQ(s.processedGuideCGImages.count(GuideImageMode::pose), 0u);
    EXPECT_EQ(s.processedGuideImages.size(), s.processedGuideCGImages.size());
}

TEST_F(GenerationGuideTest, FailureEndsProcessingQuietlyWithoutTiles) {
    // The return type has to be written out: a lambda that only throws would be deduced to return
    // void.
    feature.dependencies.imagePreprocessingService.processAllModes = [](const fs::path& url) -> Result {
        throw PreprocessingError::imageLoadFailed(url);
    };
    // Starting with a finished guide shows what a failed drop leaves behind: the tiles and the
    // canny mode go, while the earlier picture, its URL and its sizes stay.
    Store store = makeStore(withProcessedGuide());
    store.send(G::GuideImageDropped{notAPicture}, [](State& s) {
        s.isProcessingGuideImage = true;
        s.processedGuideImages.clear();
        s.processedGuideCGImages.clear();
        s.selectedGuideMode = GuideImageMode::original;
    });
    // No picture is shown for a file that is not one; no message follows the failure.
    store.receive(G::GuideImageProcessingCompleted{kit::Failure{}}, [](State& s) { s.isProcessingGuideImage = false; });
}

TEST_F(GenerationGuideTest, ClearDuringProcessingDropsEverythingTheRunWouldSend) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    feature.dependencies.imagePreprocessingService.processAllModes = [released](const fs::path&) {
        released.wait();
        return largePictureResult();
    };
    Store store = makeStore();
    store.send(G::GuideImageDropped{picture}, [](State& s) { s.isProcessingGuideImage = true; });
    // Only the processing flag changes, because the picture of this run was never received into
    // the state.
    store.send(G::ClearGuideImage{}, [](State& s) { s.isProcessingGuideImage = false; });
    // The fake is let go after the clear, so its result comes from a run that is already
    // cancelled. Without this line it would wait for ever.
    release.set_value();
    store.finish();  // fails for any action of the cancelled run
}

TEST_F(GenerationGuideTest, ModeFollowsTheGuideOnlyWhileInpaintingIsOn) {
    const Result result = largePictureResult();
    for (bool inpainting : {true, false}) {
        SCOPED_TRACE(inpainting ? "inpainting on" : "inpainting off");
        State initial;
        initial.isInpaintingEnabled = inpainting;
        // Each round starts in the mode the guide would move away from, or must not touch. With
        // inpainting on, the mode goes from pure to control-guided and back to pure on clearing;
        // with it off, control-guided has to survive both actions.
        initial.inpaintingMode =
            inpainting ? G::InpaintingMode::pureInpainting : G::InpaintingMode::controlGuidedInpainting;
        // The completion is sent directly, without a drop or a fake, so the state is made to look
        // as if a run were under way.
        initial.isProcessingGuideImage = true;
        Store store = makeStore(initial);
        store.send(G::GuideImageProcessingCompleted{result}, [&](State& s) {
            applyResult(s, result);
            if (inpainting) s.inpaintingMode = G::InpaintingMode::controlGuidedInpainting;
        });
        store.send(G::ClearGuideImage{}, [&](State& s) {
            // Clearing puts the guide's fields back to their defaults but leaves the inpainting
            // switch alone, so the two inpainting fields are restored on top of a new state.
            s = State();
            s.isInpaintingEnabled = inpainting;
            s.inpaintingMode =
                inpainting ? G::InpaintingMode::pureInpainting : G::InpaintingMode::controlGuidedInpainting;
        });
    }
}

TEST_F(GenerationGuideTest, ModeAndStrength) {
    State initial = withProcessedGuide();
    initial.guideStrength = 0.6f;
    Store store = makeStore(initial);
    // Only a mode with its processed image can be chosen: there is no pose here.
    store.send(G::GuideModeSelected{GuideImageMode::depth},
               [](State& s) { s.selectedGuideMode = GuideImageMode::depth; });
    // Sending without a closure means that no change is expected: depth stays selected.
    store.send(G::GuideModeSelected{GuideImageMode::pose});
    // With no tiles at all even canny is refused, so the choice depends on the processed images
    // and not on a fixed list of modes.
    Store processing = makeStore(State());
    processing.send(G::GuideModeSelected{GuideImageMode::canny});
    // The strength is held between 0.5 and 0.85: 0.9 drops to 0.85, 0.2 rises to 0.5 and 0.7 is
    // kept.
    store.send(G::GuideStrengthChanged{0.9f}, [](State& s) { s.guideStrength = 0.85f; });
    store.send(G::GuideStrengthChanged{0.2f}, [](State& s) { s.guideStrength = 0.5f; });
    store.send(G::GuideStrengthChanged{0.7f}, [](State& s) { s.guideStrength = 0.7f; });
    // Clearing drops the guide and puts back the default strength and mode, with no guide at all too.
    store.send(G::ClearGuideImage{}, [](State& s) { s = State(); });
    store.send(G::GuideStrengthChanged{0.6f}, [](State& s) { s.guideStrength = 0.6f; });
    store.send(G::ClearGuideImage{}, [](State& s) { s.guideStrength = 0.75f; });
}

TEST_F(GenerationGuideTest, BrowsedFileIsDroppedAndACancelledPanelDoesNothing) {
    feature.dependencies.openPanel.selectImageFile = [this](OpenPanelClient::ImageUse use) {
        EXPECT_EQ(use, OpenPanelClient::ImageUse::guide);
        // Choosing a file that is no picture keeps the sequence short: no GuideImageSet comes
        // between the drop and the failure.
        return std::optional(notAPicture);
    };
    feature.dependencies.imagePreprocessingService.processAllModes = [](const fs::path& url) -> Result {
        throw PreprocessingError::imageLoadFailed(url);
    };
    Store store = makeStore();
    // Browsing changes no state itself. The chosen file comes back as an ordinary drop, so both
    // ways in share the same handling.
    store.send(G::BrowseGuideImage{});
    store.receive(G::GuideImageDropped{notAPicture}, [](State& s) { s.isProcessingGuideImage = true; });
    store.receive(G::GuideImageProcessingCompleted{kit::Failure{}}, [](State& s) { s.isProcessingGuideImage = false; });
    store.finish();

    feature.dependencies.openPanel = OpenPanelClient::test();  // answers nothing
    Store cancelled = makeStore();
    // No receive follows, since a panel closed without a file must not lead to a drop.
    cancelled.send(G::BrowseGuideImage{});
}

// A second drop replaces a run still in flight: the earlier picture, however late
// its run ends, neither shows nor steers the request.
TEST_F(GenerationGuideTest, ALaterDropReplacesARunStillInFlight) {
    const fs::path later = folder / "later.png";
    filled(50, 40, 250).save(QString::fromStdString(later.string()));
    Result small;
    // The earlier run's result differs from the later one in tile size, 4 by 4 against 8 by 6, and
    // in processed size, so the final checks can tell whose result was stored.
    small.images = {{GuideImageMode::original, filled(4, 4, 1)}, {GuideImageMode::canny, filled(4, 4, 2)}};
    small.originalSize = small.processedSize = QSizeF(640, 480);
    const Result large = largePictureResult();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Signals that the first run has entered the fake. Only the earlier picture's branch sets it,
    // because setting a promise twice throws.
    std::promise<void> firstStarted;
    feature.dependencies.imagePreprocessingService.processAllModes = [&, released](const fs::path& url) {
        if (url == picture) {
            firstStarted.set_value();
            released.wait();
        }
        return url == picture ? small : large;
    };
    Store store = makeStore();
    store.send(G::GuideImageDropped{picture}, [](State& s) { s.isProcessingGuideImage = true; });
    store.receive(G::GuideImageSet{{}, picture}, [&](State& s, const State& reached) {
        s.guideImage = reached.guideImage;
        s.guideImageURL = picture;
    });
    // Without this wait the second drop could cancel the first run before it called the fake, and
    // the case of a run in flight would go untested.
    firstStarted.get_future().wait();
    // No change is expected: processing is already on, there are no tiles yet and the mode is
    // still original.
    store.send(G::GuideImageDropped{later});
    store.receive(G::GuideImageSet{{}, later}, [&](State& s, const State& reached) {
        s.guideImage = reached.guideImage;
        s.guideImageURL = later;
    });
    store.receive(G::GuideImageProcessingCompleted{large}, [&](State& s) { applyResult(s, large); });
    // The first run ends only after the second result is stored, the latest moment at which it
    // could still overwrite something.
    release.set_value();
    store.finish();  // fails for any action of the replaced run
    EXPECT_EQ(store.state().guideImage->image().size(), QSize(50, 40));
    EXPECT_EQ(store.state().guideImageProcessedSize, QSizeF(2048, 1365));
    EXPECT_EQ(store.state().processedGuideCGImages.at(GuideImageMode::canny).image().size(), QSize(8, 6));
}

}  // namespace
}  // namespace quorvane
