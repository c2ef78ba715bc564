// The generation request: runs driven through the TestStore with a scripted
// generation service, and tables of how the form becomes a request.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "app/features/generation/generation_feature.h"
#include "app/features/generation/generation_request.h"
#include "core/models/zimage_service_error.h"
#include "core/services/local_lora_storage_service.h"
#include "kit/store/test_store.h"
#include "tests/app/generation/generation_store_test.h"
#include "tests/app/generation/scripted_generation.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

using State = GenerationFeature::State;
using Action = GenerationFeature::Action;
using Store = testing::GenerationStore;
using G = GenerationFeature;
using testing::denoisingReport;

// The fields depend only on the id, so an expectation can build the picture again with the same id
// and need not share the object the service returned.
GeneratedImage picture(const std::string& id) {
    GeneratedImage image;
    image.id = id;
    image.imageData = {0x89, 'P', 'N', 'G'};
    image.prompt = "a fox";
    image.width = 512;
    image.height = 512;
    return image;
}

/// What the start of a run does to the state.
void runStarts(State& s) {
    // The result of the style file check is good for one run only. Resetting it here makes the
    // next tap check the file again, as it may have been deleted in between.
    s.loraFileValidated = false;
    s.isGenerating = true;
    s.generationProgress = 0.0;
    s.generationStage = "Starting...";
    s.generationStep = 0;
    // Until the service reports a total of its own, the form's step count stands in for it. The
    // default is 9, which is why reports with a total of 9 often leave this field unchanged.
    s.generationTotalSteps = s.steps;
    s.downloadedBytes = 0;
    s.totalDownloadBytes = 0;
    s.errorMessage.reset();
    s.didEnhancePromptThisGeneration = false;
    // The number tags the reports of a run, so those of an earlier run can be told apart. A fresh
    // state's first run is number 1. The prompt history is left to the caller, because it changes
    // only for a prompt that is not in it yet.
    ++s.generationRunNumber;
}

/// What an applied denoising report does to the state.
std::function<void(State&)> reportApplies(std::int64_t step, std::int64_t total) {
    // Captured by value, since the returned function is used after the parameters are gone.
    return [=](State& s) {
        s.generationStage = "Denoising";
        s.generationStep = step;
        s.generationTotalSteps = total;
        // The casts keep this from being an integer division: step 4 of 9 gives 0.444, not 0. The
        // total must not be zero.
        s.generationProgress = double(step) / double(total);
        s.downloadedBytes = 0;
        s.totalDownloadBytes = 0;
    };
}

G::GenerationProgressUpdated denoisingAction(std::int64_t step, std::int64_t total, std::int64_t run,
                                             std::optional<std::string> enhancedPrompt = std::nullopt) {
    // The values follow the action's field order: stage, step, total, fraction, the two download
    // counters, the rewritten prompt and the run number. The fraction is computed as in
    // reportApplies, so the two agree exactly.
    return {"Denoising", step, total, double(step) / double(total), 0, 0, std::move(enhancedPrompt), run};
}

State withPrompt(const std::string& prompt) {
    State state;
    state.prompt = prompt;
    return state;
}

/// Generate on a fresh state whose prompt is "a fox": the first run starts.
void startsFirstRun(Store& store, std::source_location where = std::source_location::current()) {
    // `where` is a default argument and therefore evaluated at the caller, so a failure points to
    // the test and not to this helper. The history is expected to become just \"a fox\", so it
    // must be empty beforehand.
    store.send(
        G::GenerateTapped{},
        [](State& s) {
            runStarts(s);
            s.promptHistory = {"a fox"};
        },
        where);
}

struct GenerationRequestTest : testing::GenerationStoreTest {
    testing::ScriptedGeneration service;

    // Installed for the whole fixture: a test that starts a run without scripting a call first
    // fails, which is how the tests below prove that no run was started.
    GenerationRequestTest() { feature.dependencies.zImageService.generate = service.client(); }

    /// Generate on `initial` (prompt "a fox") starts a run that ends with image "IMG-1";
    /// what the service was asked for.
    std::optional<GenerationParameters> runsToItsEnd(const State& initial,
                                                     std::source_location where = std::source_location::current()) {
        // The call is scripted before the tap, because the run may reach the service as soon as
        // the action is sent.
        auto call = service.expectCall();
        call->outcome = [](const GenerationParameters&) { return picture("IMG-1"); };
        Store store = makeStore(initial);
        startsFirstRun(store, where);
        store.receive(G::GenerationCompleted{picture("IMG-1")}, [](State& s) {
            s.isGenerating = false;
            s.generationProgress = 1.0;
            s.currentImage = picture("IMG-1");
        });
        store.finish();
        // Read only after the store has finished, when the service has been called and has stored
        // what it was asked for.
        return call->parameters;
    }
};

TEST_F(GenerationRequestTest, ReportsThenSuccessShowTheImage) {
    auto call = service.expectCall();
    // One report of each kind: a download counted in files, without steps, and a denoising step
    // that also carries the rewritten prompt.
    call->reports = {
        {.stage = "Downloading", .fractionCompleted = 0.25, .downloadedBytes = 3, .totalBytes = 12},
        denoisingReport(4, 9, "a red fox at dawn"),
    };
    // Holds the service after its reports, so the state in the middle of the run can be examined
    // before the result arrives.
    call->waitsAtGate = true;
    const GeneratedImage image = picture("IMG-1");
    call->outcome = [&](const GenerationParameters&) { return image; };

    State initial = withPrompt("a fox");
    initial.seed = "42";
    initial.offlineModeEnabled = true;
    Store store = makeStore(initial);
    startsFirstRun(store);
    store.receive(G::GenerationProgressUpdated{"Downloading", 0, 0, 0.25, 3, 12, std::nullopt, 1}, [](State& s) {
        s.generationStage = "Downloading";
        // A report replaces the total even when it has none: the 9 set at the start becomes 0
        // during the download. The fraction 0.25 is 3 of 12 files.
        s.generationTotalSteps = 0;
        s.generationProgress = 0.25;
        s.downloadedBytes = 3;
        s.totalDownloadBytes = 12;
    });
    EXPECT_EQ(store.state().downloadProgressText(), "Downloading: 3/12 files");
    // The denoising report also sets the download counters back to 0, so the file count disappears
    // once the download is over. The rewritten prompt goes to the preview, while the prompt field
    // keeps what the user typed.
    store.receive(denoisingAction(4, 9, 1, "a red fox at dawn"), [](State& s) {
        reportApplies(4, 9)(s);
        s.enhancedPromptPreview = "a red fox at dawn";
        s.didEnhancePromptThisGeneration = true;
    });
    call->gate.open();
    store.receive(G::GenerationCompleted{image}, [&](State& s) {
        s.isGenerating = false;
        s.generationProgress = 1.0;
        s.currentImage = image;
        // The mark for a rewritten prompt lasts only as long as the run. The preview text itself
        // is not listed here and so stays.
        s.didEnhancePromptThisGeneration = false;
    });
    store.finish();

    ASSERT_TRUE(call->parameters);
    // Compared with the request built from the state before the tap: starting the run must not
    // alter what is asked for.
    EXPECT_EQ(*call->parameters, generationParameters(initial));
    EXPECT_EQ(call->parameters->seed, 42u);
    // Offline mode travels beside the generation parameters, not inside them, so the comparison
    // above would not notice if it were lost.
    EXPECT_TRUE(call->offlineMode);
}

TEST_F(GenerationRequestTest, FailureShowsTheErrorsDescriptionAndKeepsThePicture) {
    struct Case {
        const char* name;
        std::function<GeneratedImage()> fail;
        std::string shown;
    };
    // The lambdas state their return type because a body that only throws would otherwise be
    // deduced as void and would not fit the std::function. The rows cover the service's own
    // errors, whose descriptions add wording, and a general error, whose text is shown as it is.
    const std::vector<Case> cases = {
        {"pipeline failure", []() -> GeneratedImage { throw ZImageServiceError::generationFailed("Out of memory"); },
         "Generation failed: Out of memory"},
        {"control network offline", []() -> GeneratedImage { throw ZImageServiceError::controlNetNotCachedOffline(); },
         "ControlNet weights are not downloaded. Disable Offline Mode in Settings to download them, or connect to a "
         "network that allows HuggingFace access."},
        {"download failure", []() -> GeneratedImage { throw kit::Error("Download failed: 404"); },
         "Download failed: 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = service.expectCall();
        call->outcome = [&](const GenerationParameters&) { return c.fail(); };
        State initial = withPrompt("a fox");
        initial.currentImage = picture("EARLIER");
        // The prompt is already in the history, so the start of the run adds nothing to it and
        // runStarts alone describes the change.
        initial.promptHistory = {"a fox"};
        Store store = makeStore(initial);
        store.send(G::GenerateTapped{}, runStarts);
        // The failure named here has a different text from the one thrown, so the text is checked
        // through errorMessage. The current image is not listed as changed, which proves that the
        // earlier picture survives.
        store.receive(G::GenerationCompleted{kit::Failure::of(kit::Error("any"))}, [&](State& s) {
            s.isGenerating = false;
            s.errorMessage = c.shown;
        });
        store.send(G::DismissError{}, [](State& s) { s.errorMessage.reset(); });
    }
}

TEST_F(GenerationRequestTest, ServiceRefusesATooLargeWidth) {
    auto call = service.expectCall();
    call->outcome = [](const GenerationParameters& parameters) -> GeneratedImage {
        // The scripted service makes this check itself: 5000 is above the limit of 2048. What the
        // test shows is that the form's width arrives unchanged and that the refusal is displayed.
        if (parameters.width > ZImageService::maximumDimension) {
            throw ZImageServiceError::invalidParameters("Width and height must be at most 2048 pixels");
        }
        // Reached only if the width was reduced on the way, in which case the refusal would never
        // have been exercised.
        ADD_FAILURE() << "the width did not reach the service";
        return {};
    };
    // The form keeps a typed width within 2048; a larger one can still come from elsewhere.
    State initial = withPrompt("a fox");
    initial.width = 5000;
    Store store = makeStore(initial);
    startsFirstRun(store);
    store.receive(G::GenerationCompleted{kit::Failure::of(kit::Error("any"))}, [](State& s) {
        s.isGenerating = false;
        s.errorMessage = "Invalid parameters: Width and height must be at most 2048 pixels";
    });
}

TEST_F(GenerationRequestTest, GenerateDoesNothingWithoutPromptOrWhileRunning) {
    Store idle = makeStore(State{});
    idle.send(G::GenerateTapped{});  // no change, and the unscripted service is never called

    State running = withPrompt("a fox");
    // The prompt is valid here, so the running flag alone must hold the second tap back. Otherwise
    // two runs would share one set of progress fields.
    running.isGenerating = true;
    Store busy = makeStore(running);
    busy.send(G::GenerateTapped{});
}

// A guide image on the form that cannot go with the run is never dropped unannounced.
TEST_F(GenerationRequestTest, AGuideWithoutItsImageIsReportedAndNoRunStarts) {
    // The picture is set before the change is applied, so a row can also take it away again.
    const auto guide = [](std::function<void(State&)> change) {
        State s = withPrompt("a fox");
        s.guideImage = SendableNSImage(QImage(8, 8, QImage::Format_RGB32));
        change(s);
        return s;
    };
    // Fills both the display version and the bitmap for one mode, as a successful preparation
    // does. The request uses the bitmap.
    const auto processed = [](State& s, GuideImageMode mode) {
        s.processedGuideImages[mode] = SendableNSImage(QImage(8, 8, QImage::Format_RGB32));
        s.processedGuideCGImages[mode] = SendableCGImage(QImage(8, 8, QImage::Format_RGB32));
    };
    struct Case {
        const char* name;
        State initial;
        const char* message;
    };
    // Three situations are kept apart: preparation still running, no processed version at all, and
    // versions present but not for the chosen mode. Only the first solves itself by waiting, so
    // the messages differ.
    const Case cases[] = {
        {"still processing", guide([](State& s) { s.isProcessingGuideImage = true; }),
         "The guide image is still being prepared. Try again in a moment."},
        {"chosen, not yet read",
         guide([](State& s) {
             s.guideImage.reset();
             // The running preparation is enough to hold the run back, even though there is no
             // guide picture on the form yet.
             s.isProcessingGuideImage = true;
         }),
         "The guide image is still being prepared. Try again in a moment."},
        {"chosen while inpainting, not yet prepared",  // once prepared, it steers the inpainting
         guide([](State& s) {
             s.isProcessingGuideImage = true;
             s.isInpaintingEnabled = true;
             // The same form without a running preparation is let through further down. The
             // preparation makes the difference, because its result would still change how the
             // inpainting is done.
             s.inpaintingMode = G::InpaintingMode::pureInpainting;
         }),
         "The guide image is still being prepared. Try again in a moment."},
        {"processing failed", guide([](State&) {}),
         "The guide image could not be prepared. Clear it or choose another image."},
        {"the chosen mode was not made",
         guide([&](State& s) {
             // Only the original version exists while Pose is selected, so the message names the
             // missing mode and does not call the whole guide unusable.
             processed(s, GuideImageMode::original);
             s.selectedGuideMode = GuideImageMode::pose;
         }),
         "The guide image has no \u201cPose\u201d version. Choose another mode or clear the guide image."},
        {"control-guided inpainting",
         guide([](State& s) {
             s.isInpaintingEnabled = true;
             s.inpaintingMode = G::InpaintingMode::controlGuidedInpainting;
         }),
         "The guide image could not be prepared. Clear it or choose another image."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store = makeStore(c.initial);
        // The message is the only change: no run number is used up, the history stays empty and
        // the form does not appear to be generating.
        store.send(G::GenerateTapped{}, [&](State& s) { s.errorMessage = c.message; });
        store.finish();  // the unscripted service is never called
    }

    // Where the guide does not go with the request, the run starts as before.
    const State runs[] = {
        guide([](State& s) { s.selectedModel = ModelVariant::baseQuantized8bit; }),
        guide([](State& s) {
            s.isInpaintingEnabled = true;
            s.inpaintingMode = G::InpaintingMode::pureInpainting;
        }),
    };
    for (const State& initial : runs) {
        const auto asked = runsToItsEnd(initial);
        ASSERT_TRUE(asked);
        EXPECT_FALSE(asked->controlImageConfig.has_value());
    }
}

// Inpainting makes the picture's own size: one too small for the service is
// reported as such before any run, not as the form's size being wrong.
TEST_F(GenerationRequestTest, APictureTooSmallToEditIsReportedAndNoRunStarts) {
    const auto editing = [](int width, int height) {
        State s = withPrompt("a fox");
        s.isInpaintingEnabled = true;
        // Only the size of this picture matters, so its pixels are left unfilled. The mask is
        // painted all over to keep the check for an unpainted mask from answering first.
        s.inpaintSourceImageCG = SendableCGImage(QImage(width, height, QImage::Format_RGB32));
        QImage painted(width, height, QImage::Format_Grayscale8);
        painted.fill(255);
        s.maskImageCG = SendableCGImage(painted);
        return s;
    };
    // The second row shows that one short side is enough: 2048 is wide enough, but 40 is below 64.
    const std::pair<QSize, const char*> cases[] = {
        {{1, 1},
         "The picture to edit is 1 x 1 pixels; inpainting needs at least 64 pixels on each side. "
         "Choose a larger picture."},
        {{2048, 40},
         "The picture to edit is 2048 x 40 pixels; inpainting needs at least 64 pixels on each side. "
         "Choose a larger picture."},
    };
    for (const auto& [size, message] : cases) {
        SCOPED_TRACE(message);
        Store store = makeStore(editing(size.width(), size.height()));
        store.send(G::GenerateTapped{}, [&](State& s) { s.errorMessage = message; });
        store.finish();  // the unscripted service is never called
    }

    // 64 pixels a side is enough; the base models make no inpainting and ignore it.
    State base = editing(1, 1);
    base.selectedModel = ModelVariant::baseQuantized8bit;
    // These two must run to the end: 64 x 64 lies exactly on the limit, and the 1 x 1 picture
    // belongs to a base model, which does not use it.
    for (const State& initial : {editing(64, 64), base}) EXPECT_TRUE(runsToItsEnd(initial));
}

TEST_F(GenerationRequestTest, AMaskWithNothingPaintedIsReportedAndNoRunStarts) {
    // The request would only give the picture back: gray below the mask's threshold
    // (a faint stroke) counts as unpainted, as the request's black and white mask has it.
    const auto editing = [](int level) {
        State s = withPrompt("a fox");
        s.isInpaintingEnabled = true;
        s.inpaintSourceImageCG = SendableCGImage(QImage(96, 64, QImage::Format_RGB32));
        QImage mask(96, 64, QImage::Format_Grayscale8);
        mask.fill(0);
        // With equal channels the stored gray is the level itself. A single pixel among 96 x 64 is
        // used, so the test also shows that the whole mask is searched.
        if (level > 0) mask.setPixel(40, 30, qRgb(level, level, level));
        s.maskImageCG = SendableCGImage(mask);
        return s;
    };
    // 0 is an untouched mask and 127 the strongest gray that still counts as unpainted. The limit
    // lies between 127 and 128, the level used for the run that does start.
    for (const int level : {0, 127}) {
        SCOPED_TRACE(level);
        Store store = makeStore(editing(level));
        store.send(G::GenerateTapped{}, [](State& s) {
            s.errorMessage = "Nothing is painted on the picture to edit. Choose Edit in the Inpaint section and "
                             "paint the area to change.";
        });
        store.finish();  // the unscripted service is never called
    }
    // One painted pixel is a region to redo.
    EXPECT_TRUE(runsToItsEnd(editing(128)));
}

TEST_F(GenerationRequestTest, CancelDropsTheResultButLateReportsStillArrive) {
    auto call = service.expectCall();
    call->reports = {denoisingReport(1, 9)};
    call->waitsAtGate = true;
    // These are sent after the gate opens, so they stand for reports the service makes after the
    // user has cancelled.
    call->lateReports = {denoisingReport(2, 9)};
    call->outcome = [](const GenerationParameters&) { return picture("NEVER"); };

    Store store = makeStore(withPrompt("a fox"));
    startsFirstRun(store);
    store.receive(denoisingAction(1, 9, 1), reportApplies(1, 9));
    // Cancelling clears only the running flag. Stage, step and progress stay at the last report,
    // and a new run may be started straight away, without waiting for the service to stop.
    store.send(G::CancelGeneration{}, [](State& s) { s.isGenerating = false; });
    EXPECT_TRUE(store.state().canGenerate());
    call->gate.open();
    // Made after Cancel, before the service noticed it: still shown.
    store.receive(denoisingAction(2, 9, 1), reportApplies(2, 9));
    // The service works on its own time, so the test waits for the call to end before it reads
    // whether the stop request arrived.
    EXPECT_TRUE(call->ended.wait());
    EXPECT_TRUE(call->sawStop) << "the effect's stop token did not reach the service";
    store.finish();  // no generationCompleted arrived
}

TEST_F(GenerationRequestTest, LateReportsOfACancelledRunDoNotTouchTheNextRun) {
    auto first = service.expectCall();
    first->reports = {denoisingReport(1, 9)};
    first->waitsAtGate = true;
    first->lateReports = {denoisingReport(5, 9, "a late rewrite")};
    first->outcome = [](const GenerationParameters&) { return picture("NEVER"); };
    // Calls are used in the order they are scripted, so this one answers the second tap while the
    // first is still held at its own gate.
    auto second = service.expectCall();
    // Names only a stage and a total of 9, the values a new run starts with, so the stage text is
    // the only change expected from it.
    second->reports = {{.stage = "Loading text encoder", .totalSteps = 9}};
    second->waitsAtGate = true;
    second->lateReports = {denoisingReport(3, 9)};
    const GeneratedImage image = picture("IMG-2");
    second->outcome = [&](const GenerationParameters&) { return image; };

    Store store = makeStore(withPrompt("a fox"));
    startsFirstRun(store);
    store.receive(denoisingAction(1, 9, 1), reportApplies(1, 9));
    store.send(G::CancelGeneration{}, [](State& s) { s.isGenerating = false; });
    // The history is not listed because \"a fox\" entered it with the first run. The run number
    // becomes 2, and from here on reports tagged 1 are out of date.
    store.send(G::GenerateTapped{}, runStarts);
    store.receive(G::GenerationProgressUpdated{"Loading text encoder", 0, 9, 0.0, 0, 0, std::nullopt, 2},
                  [](State& s) { s.generationStage = "Loading text encoder"; });
    // Opened while run 2 is active. Without the run number, the late report would move its
    // progress to step 5 and show the wrong rewritten prompt.
    first->gate.open();
    store.receive(denoisingAction(5, 9, 1, "a late rewrite"));  // run 1's: changes nothing
    second->gate.open();
    store.receive(denoisingAction(3, 9, 2), reportApplies(3, 9));
    store.receive(G::GenerationCompleted{image}, [&](State& s) {
        s.isGenerating = false;
        s.generationProgress = 1.0;
        s.currentImage = image;
    });
    // Waiting for the cancelled call as well makes sure that its unwanted picture would already
    // have been produced before finish looks for leftover actions.
    EXPECT_TRUE(first->ended.wait());
    store.finish();
}

TEST_F(GenerationRequestTest, HistoryKeepsTwentyDistinctPromptsNewestFirst) {
    // Failing runs keep the test on the history: no picture comes in, and the form is ready for
    // the next tap.
    const auto failing = [](const GenerationParameters&) -> GeneratedImage {
        throw ZImageServiceError::generationFailed("x");
    };
    State initial;
    // Filled from p20 down to p1, so the newest comes first, the list is exactly full and p1 is
    // the next to go.
    for (int i = 20; i >= 1; --i) initial.promptHistory.push_back("p" + std::to_string(i));
    Store store = makeStore(initial);
    const auto generate = [&](const std::string& prompt,
                              const std::function<void(std::vector<std::string>&)>& history) {
        // One scripted call per generation, since a call is used up by the run it answers.
        service.expectCall()->outcome = failing;
        store.send(G::PromptChanged{prompt}, [&](State& s) { s.prompt = prompt; });
        store.send(G::GenerateTapped{}, [&](State& s) {
            runStarts(s);
            history(s.promptHistory);
        });
        store.receive(G::GenerationCompleted{kit::Failure::of(kit::Error("x"))}, [](State& s) {
            s.isGenerating = false;
            s.errorMessage = "Generation failed: x";
        });
    };
    // A prompt already there stays where it is, however old.
    generate("p1", [](auto&) {});
    // A new one goes to the front and pushes the oldest out.
    generate("p21", [](auto& h) {
        h.insert(h.begin(), "p21");
        h.pop_back();
    });
    ASSERT_EQ(store.state().promptHistory.size(), 20u);
    EXPECT_EQ(store.state().promptHistory.front(), "p21");
    // p21 came in at the front and p1 dropped off the end, so p2 is now the oldest of the twenty.
    EXPECT_EQ(store.state().promptHistory.back(), "p2");
    // Blanks are a prompt like any other.
    generate(" ", [](auto& h) {
        h.insert(h.begin(), " ");
        h.pop_back();
    });
}

// The stored-style file check.

LoRAEntry localStyle(const std::string& name, const std::string& localPath) {
    // Styles made here share the id \"local-1\", the one the removal test expects to be passed to
    // the catalog.
    return LoRAEntry::local("local-1", name, localPath, std::string(64, 'a'), std::nullopt, "my-styles", 0.8f,
                            std::nullopt);
}

struct StyleFileCheckTest : GenerationRequestTest {
    testing::TempDir root;
    // Uses the path of `root`, which therefore has to be declared first.
    LocalLoRAStorageService storage{root / "loras", kit::log::Logger("test.lora-storage")};

    StyleFileCheckTest() {
        testing::writeText(root / "loras" / "kept.safetensors", "weights");
        // This file exists, so a style pointing at it must be refused for where it lies and not
        // for being absent.
        testing::writeText(root / "x", "a file beside the style folder");
        // Only the existence check is the real one, working on the temporary folder. It refers to
        // the fixture's storage, which outlives the stores made in the tests.
        feature.dependencies.localLoRAStorage.fileExists = [this](const std::string& name) {
            return storage.fileExists(name);
        };
    }
};

TEST_F(StyleFileCheckTest, APresentFileStartsTheRunWithoutASecondTap) {
    auto call = service.expectCall();
    const GeneratedImage image = picture("IMG-1");
    call->outcome = [&](const GenerationParameters&) { return image; };
    State initial = withPrompt("a fox");
    initial.selectedLora = localStyle("Kept", "kept.safetensors");
    initial.selectedModel = ModelVariant::baseQuantized8bit;  // checked whatever the model
    Store store = makeStore(initial);
    // The first tap starts the file check and no run. The mark is set before the answer is known,
    // so that the tap the feature sends to itself after a good check passes straight through.
    store.send(G::GenerateTapped{}, [](State& s) { s.loraFileValidated = true; });
    // Here the run starts, and runStarts takes the mark away again, so a later tap has to check
    // the file anew.
    store.receive(G::GenerateTapped{}, [](State& s) {
        runStarts(s);
        s.promptHistory = {"a fox"};
    });
    store.receive(G::GenerationCompleted{image}, [&](State& s) {
        s.isGenerating = false;
        s.generationProgress = 1.0;
        s.currentImage = image;
    });
    store.finish();
    EXPECT_FALSE(call->parameters->loraConfig);  // a base model takes no style
}

TEST_F(StyleFileCheckTest, AMissingFileOrOneOutsideTheFolderDropsTheStyleAndStartsNoRun) {
    std::vector<std::string> removed;
    feature.dependencies.loraCatalogService.removeLoRA = [&](const std::string& id) {
        removed.push_back(id);
        return LoRACatalog{};
    };
    feature.dependencies.loraCatalogService.getCatalog = [] { return LoRACatalog{}; };
    // The first path names no file. The second leads out of the style folder to the file `x`
    // beside it, which exists. Both must be treated as missing.
    for (const std::string localPath : {"gone.safetensors", "../x"}) {
        SCOPED_TRACE(localPath);
        // The list is shared by the two rounds, so it is emptied to count the removals of this
        // round alone.
        removed.clear();
        const LoRAEntry style = localStyle("X", localPath);
        State initial = withPrompt("a fox");
        initial.selectedLora = style;
        initial.loraScale = 0.8f;
        Store store = makeStore(initial);  // the unscripted service fails the test if a run starts
        store.send(G::GenerateTapped{}, [](State& s) { s.loraFileValidated = true; });
        // The mark set by the tap is cleared together with the style; left on, it would let the
        // next chosen style skip its check. The strength goes back from 0.8 to 1.0, as it belonged
        // to the removed style.
        store.receive(G::LocalLoRAFileMissing{style}, [](State& s) {
            s.selectedLora.reset();
            s.loraScale = 1.0f;
            s.loraFileValidated = false;
            s.errorMessage = "Style 'X' was removed from disk and has been removed from your styles.";
        });
        store.receive(G::LoadLoraCatalog{}, [](State& s) { s.isLoadingCatalog = true; });
        store.receive(G::LoraCatalogLoaded{LoRACatalog{}}, [](State& s) { s.isLoadingCatalog = false; });
        // The updated catalog is as empty as the one just loaded, so nothing changes.
        store.receive(G::LoraCatalogUpdated{LoRACatalog{}});
        store.finish();
        EXPECT_FALSE(store.state().isGenerating);
        EXPECT_TRUE(store.state().promptHistory.empty());
        // Exactly one removal, by the style's id: the entry leaves the stored catalog as well as
        // the form.
        EXPECT_EQ(removed, std::vector<std::string>{"local-1"});
    }
}

// How the form becomes a request.

TEST(GenerationRequestTableTest, TokenLengthFollowsThePromptsCharacters) {
    // Four people joined by three zero-width joiners: 7 code points and 25 bytes in UTF-8, but one
    // character to the reader.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // seven code points
    const auto repeat = [](const std::string& piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += piece;
        return text;
    };
    struct Case {
        const char* name;
        std::string prompt;
        std::int64_t length;
    };
    // The rows sit on both sides of the limits: up to 1803 characters give 512, up to 3603 give
    // 1024, up to 7203 give 2048, and more gives 4096. The emoji and accent rows fail if anything
    // but visible characters is counted: 1803 decomposed letters are 3606 code points, which would
    // already give 2048.
    const std::vector<Case> cases = {
        {"empty", "", 512},
        {"1803 letters", repeat("a", 1803), 512},
        {"1804 letters", repeat("a", 1804), 1024},
        {"3603 letters", repeat("a", 3603), 1024},
        {"3604 letters", repeat("a", 3604), 2048},
        {"7203 letters", repeat("a", 7203), 2048},
        {"7204 letters", repeat("a", 7204), 4096},
        {"1803 family emoji", repeat(family, 1803), 512},
        {"1804 family emoji", repeat(family, 1804), 1024},
        {"1803 accented letters, decomposed", repeat("e\u0301", 1803), 512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(maxSequenceLength(c.prompt), c.length) << c.name;
    }
    State state = withPrompt(repeat("a", 1804));
    // Longer than the last limit, so counting it would give 4096 in place of the 1024 that the
    // 1804 letters of the prompt call for.
    state.negativePrompt = repeat("a", 9000);  // the negative prompt does not count
    EXPECT_EQ(generationParameters(state).maxSequenceLength, 1024);
}

// Goes through QColor so that the same gray works for both RGB32 and 8-bit gray images. `gray`
// must lie between 0 and 255, the range QColor accepts.
QImage filled(int width, int height, QImage::Format format, int gray) {
    QImage image(width, height, format);
    image.fill(QColor(gray, gray, gray));
    return image;
}

/// A Turbo request with every extra set up: a hub style, a processed guide
/// image, control-guided inpainting and control networks of its own.
State everything() {
    State s = withPrompt("a fox");
    s.selectedModel = ModelVariant::quantized8bit;
    s.selectedLora =
        LoRAEntry{.id = "anime", .name = "Anime", .huggingFaceId = "owner/anime", .filename = "anime.safetensors"};
    s.loraScale = 0.8f;
    s.guideImage = SendableNSImage(filled(8, 8, QImage::Format_RGB32, 90));
    s.selectedGuideMode = GuideImageMode::canny;
    // Gray 30 against the guide's own 90, so a request that carried the unprocessed picture would
    // be noticed.
    s.processedGuideCGImages[GuideImageMode::canny] = SendableCGImage(filled(8, 8, QImage::Format_RGB32, 30));
    s.guideStrength = 0.6f;
    s.guideImageOriginalSize = QSizeF(16, 16);
    s.guideImageProcessedSize = QSizeF(8, 8);
    s.isInpaintingEnabled = true;
    s.inpaintingMode = G::InpaintingMode::controlGuidedInpainting;
    // The bitmap is 12 x 8 although the recorded processed size is 8 x 8. The difference is
    // deliberate: it shows that the request takes its width and height from the bitmap.
    s.inpaintSourceImageCG = SendableCGImage(filled(12, 8, QImage::Format_RGB32, 200));
    QImage mask = filled(8, 8, QImage::Format_Grayscale8, 100);
    // Rows 0 to 3 become 200 and rows 4 to 7 stay at 100, one value on either side of the mask's
    // threshold.
    for (int y = 0; y < 4; ++y) std::fill_n(mask.scanLine(y), 8, 200);  // top half painted
    s.maskImageCG = SendableCGImage(mask);
    s.inpaintSourceOriginalSize = QSizeF(32, 32);
    s.inpaintSourceProcessedSize = QSizeF(8, 8);
    // The two variants have names of their own, so a request that picks the pair of the wrong
    // model is caught.
    s.controlNetRepo8bit = "me/cn-8bit";
    s.controlNetFile8bit = "cn8.safetensors";
    s.controlNetRepoFull = "me/cn-full";
    s.controlNetFileFull = "cnf.safetensors";
    return s;
}

TEST(GenerationRequestTableTest, ExtrasGoOnlyWithTurboModelsAndTheRightMode) {
    using Weights = std::pair<std::string, std::optional<std::string>>;
    struct Case {
        const char* name;
        std::function<void(State&)> change;
        bool style;
        bool inpainting;
        std::optional<Weights> guide;  // the control network the guide goes with
    };
    const Weights eightBit{"me/cn-8bit", "cn8.safetensors"};
    // Each row alters the full set-up a little and names what is left of the three extras: style,
    // inpainting and guide. Rows without a guide expect no control network at all.
    const std::vector<Case> cases = {
        {"control-guided inpainting carries both", [](State&) {}, true, true, eightBit},
        {"pure inpainting leaves the guide out", [](State& s) { s.inpaintingMode = G::InpaintingMode::pureInpainting; },
         true, true, std::nullopt},
        {"without inpainting the guide goes alone", [](State& s) { s.isInpaintingEnabled = false; }, true, false,
         eightBit},
        {"inpainting off ignores the mode",
         [](State& s) {
             s.isInpaintingEnabled = false;
             s.inpaintingMode = G::InpaintingMode::pureInpainting;
         },
         true, false, eightBit},
        {"a source without a mask sends no inpainting", [](State& s) { s.maskImageCG.reset(); }, true, false, eightBit},
        {"a guide still processing sends no guide", [](State& s) { s.processedGuideCGImages.clear(); }, true, true,
         std::nullopt},
        {"no style chosen", [](State& s) { s.selectedLora.reset(); }, false, true, eightBit},
        {"8-bit base model drops every extra", [](State& s) { s.selectedModel = ModelVariant::baseQuantized8bit; },
         false, false, std::nullopt},
        {"full base model drops every extra", [](State& s) { s.selectedModel = ModelVariant::baseFull; }, false, false,
         std::nullopt},
        {"the full model takes the full pair", [](State& s) { s.selectedModel = ModelVariant::full; }, true, true,
         Weights{"me/cn-full", "cnf.safetensors"}},
        {"an empty 8-bit repository means the built-in 8-bit pair",
         [](State& s) {
             s.controlNetRepo8bit = "";
             s.controlNetFile8bit = "";
         },
         true, true, ControlImageConfig::controlnetConfig(ModelVariant::quantized8bit)},
        {"an empty full repository means the built-in full pair",
         [](State& s) {
             s.selectedModel = ModelVariant::full;
             s.controlNetRepoFull = "";
             // The file name is filled in while its repository is not. It must be ignored, because
             // a file name means nothing without the repository it belongs to.
             s.controlNetFileFull = "other.safetensors";
         },
         true, true,
         Weights{ControlImageConfig::defaultControlnetWeights, ControlImageConfig::defaultControlnetWeightsFile}},
        {"an empty file in a named repository gives no file", [](State& s) { s.controlNetFile8bit = ""; }, true, true,
         Weights{"me/cn-8bit", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, so one row's changes do not carry over to the next.
        State state = everything();
        c.change(state);
        const GenerationParameters request = generationParameters(state);
        EXPECT_EQ(request.loraConfig.has_value(), c.style);
        EXPECT_EQ(request.inpaintingConfig.has_value(), c.inpainting);
        // An ASSERT, because the lines below read the control settings and must not do so when
        // there are none.
        ASSERT_EQ(request.controlImageConfig.has_value(), c.guide.has_value());
        if (c.guide) {
            EXPECT_EQ(request.controlImageConfig->controlnetWeights, c.guide->first);
            EXPECT_EQ(request.controlImageConfig->controlnetWeightsFile, c.guide->second);
        }
    }
    EXPECT_EQ(ControlImageConfig::controlnetConfig(ModelVariant::quantized8bit),
              (Weights{ControlImageConfig::quantized8bitControlnetWeights,
                       ControlImageConfig::quantized8bitControlnetWeightsFile}));
}

TEST(GenerationRequestTableTest, RequestCarriesTheFormAsSet) {
    State state = everything();
    state.negativePrompt = "blurry";
    state.width = 1152;
    state.height = 640;
    state.steps = 12;
    state.guidanceScale = 1.5f;
    // The largest unsigned 64-bit number, 2^64 - 1. Reading the text as a signed number would lose
    // it.
    state.seed = "18446744073709551615";
    state.enhancePrompt = true;
    state.enhanceMaxTokens = 256;
    const GenerationParameters request = generationParameters(state);
    EXPECT_EQ(request.prompt, "a fox");
    EXPECT_EQ(request.negativePrompt, "blurry");
    // Inpainting gives the picture's size back, whatever the form's size.
    EXPECT_EQ(request.width, 12);
    EXPECT_EQ(request.height, 8);
    EXPECT_EQ(request.steps, 12);
    EXPECT_EQ(request.guidanceScale, 1.5f);
    EXPECT_EQ(request.seed, 18446744073709551615u);
    EXPECT_EQ(request.modelVariant, ModelVariant::quantized8bit);
    EXPECT_TRUE(request.enhancePrompt);
    EXPECT_EQ(request.enhanceMaxTokens, 256);

    ASSERT_TRUE(request.loraConfig);
    EXPECT_EQ(request.loraConfig->huggingFaceId, "owner/anime");
    EXPECT_EQ(request.loraConfig->scale, 0.8f);

    ASSERT_TRUE(request.controlImageConfig);
    const ControlImageConfig& guide = *request.controlImageConfig;
    // The processed version for the selected mode is sent, not the picture the user chose.
    EXPECT_EQ(guide.image, state.processedGuideCGImages.at(GuideImageMode::canny));
    EXPECT_EQ(guide.strength, 0.6f);
    EXPECT_EQ(guide.mode, GuideImageMode::canny);
    EXPECT_EQ(guide.originalSize, QSizeF(16, 16));
    EXPECT_EQ(guide.processedSize, QSizeF(8, 8));

    ASSERT_TRUE(request.inpaintingConfig);
    const InpaintingConfig& inpainting = *request.inpaintingConfig;
    EXPECT_EQ(inpainting.sourceImage, *state.inpaintSourceImageCG);
    EXPECT_EQ(inpainting.originalSize, QSizeF(32, 32));
    EXPECT_EQ(inpainting.processedSize, QSizeF(8, 8));
    // The painted mask is thresholded: 200 becomes white, 100 black.
    const QImage& mask = inpainting.maskImage.image();
    ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
    // Row 0 lies in the half painted with 200 and row 7 in the half left at 100, so two pixels are
    // enough to see both outcomes.
    EXPECT_EQ(mask.constScanLine(0)[0], 255);
    EXPECT_EQ(mask.constScanLine(7)[7], 0);

    struct Case {
        const char* name;
        std::string negativePrompt;
        std::string seed;
        std::optional<std::string> sentNegative;
        std::optional<std::uint64_t> sentSeed;
    };
    // A seed is either read as a whole number or left out: \"007\" gives 7, while \"4.2\" is not
    // cut down to 4.
    const std::vector<Case> cases = {
        {"empty texts", "", "", std::nullopt, std::nullopt},
        {"blanks are sent as typed; a seed that is no number is random", "  ", "4.2", "  ", std::nullopt},
        {"leading zeros", "x", "007", "x", 7},
    };
    // A copy, so `state` keeps its inpainting for the loop below. With inpainting off the form's
    // 1152 x 640 applies again, in place of the picture's 12 x 8.
    State withoutInpainting = state;
    withoutInpainting.isInpaintingEnabled = false;
    EXPECT_EQ(generationParameters(withoutInpainting).width, 1152);
    EXPECT_EQ(generationParameters(withoutInpainting).height, 640);
    for (const Case& c : cases) {
        state.negativePrompt = c.negativePrompt;
        state.seed = c.seed;
        const GenerationParameters sent = generationParameters(state);
        EXPECT_EQ(sent.negativePrompt, c.sentNegative) << c.name;
        EXPECT_EQ(sent.seed, c.sentSeed) << c.name;
    }
}

TEST(GenerationRequestTableTest, ALocalStyleIsAFileOfTheStyleFolder) {
    State state = withPrompt("a fox");
    state.selectedLora = localStyle("Mine", "mine.safetensors");
    // Above 1, to show that the strength is passed on as set and not limited to 1.
    state.loraScale = 1.2f;
    const auto request = generationParameters(state);
    ASSERT_TRUE(request.loraConfig);
    ASSERT_TRUE(request.loraConfig->localURL);
    // Only the file name is compared, so the test does not depend on where the style folder lies
    // on the machine.
    EXPECT_EQ(request.loraConfig->localURL->filename(), "mine.safetensors");
    EXPECT_EQ(request.loraConfig->scale, 1.2f);
}

}  // namespace
}  // namespace quorvane
