// The root feature driven through a TestStore: the panel features run on their
// parts first (their share of each change is computed by their own reducers), then
// the cross-panel rules; user-default writes are recorded in call order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>

#include "app/features/app_feature/app_feature.h"
#include "app/features/generation/generation_request.h"
#include "core/models/control_image_config.h"
#include "core/services/lora_catalog_service.h"
#include "kit/log/logger.h"
#include "kit/store/test_store.h"
#include "tests/app/support/user_defaults_spy.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;
using quorvane::testing::UserDefaultsSpy;
using State = AppFeature::State;
using Action = AppFeature::Action;
using Store = kit::store::TestStore<State, Action>;
using Change = Store::Change;
using G = GenerationFeature;
using S = SettingsFeature;

// The fixture's clock returns this fixed instant, so a test can compare a recorded check time
// exactly.
const S::Date kNow = S::Date(std::chrono::seconds(1'700'000'000));

/// A gate a worker waits at until the test opens it (at most a few seconds, so a
/// failing test never hangs).
struct Gate {
    std::promise<void> promise;
    // Sharing the future lets wait() be const and lets more than one worker wait. It is
    // initialized from `promise`, so it must stay declared after it.
    std::shared_future<void> opened = promise.get_future().share();
    // Call it once per gate: a second set_value throws std::future_error. Tests that need several
    // rounds make a new gate for each.
    void open() { promise.set_value(); }
    // The result of wait_for is dropped, so after a timeout the worker simply goes on as if the
    // gate had opened.
    void wait() const { opened.wait_for(std::chrono::seconds(5)); }
};

// Each call builds an equal image with the same id, so a test may call it again just to name the
// id it expects.
GeneratedImage finishedImage() {
    GeneratedImage image;
    image.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    image.imageData = {0x89, 'P', 'N', 'G'};
    image.thumbnailData = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
    image.prompt = "a lighthouse at dusk";
    image.modelVariant = ModelVariant::quantized8bit;
    return image;
}

// Wraps the text in a std::runtime_error first, so the failure is built from an exception object,
// for actions that carry either a result or a failure.
kit::Failure failure(const std::string& text) { return kit::Failure::of(std::runtime_error(text)); }

// The store takes root actions, so these three helpers wrap a panel's action in the root's case
// for that panel.
Action generation(G::Action action) { return AppFeature::Generation{std::move(action)}; }
Action gallery(GalleryFeature::Action action) { return AppFeature::Gallery{std::move(action)}; }
Action settings(S::Action action) { return AppFeature::Settings{std::move(action)}; }

// GoogleTest builds a new fixture for each test, so the spy's log and presets start empty. The
// root and the settings feature write through the same spy, which puts their writes into one log
// and makes the order between them checkable. Tests that need other dependencies copy `feature`
// and change the copy.
struct AppFeatureTest : ::testing::Test {
    // Shared ownership, because the closures put into the feature hold the spy as well and may be
    // copied into stores.
    std::shared_ptr<UserDefaultsSpy> defaults = std::make_shared<UserDefaultsSpy>();
    LoRACatalog bundled = LoRACatalogService::bundledCatalog();  // the catalogue file the tests read
    AppFeature feature;

    AppFeatureTest() {
        // Answers from a copy taken at construction, so a generation screen's load gives the
        // bundled catalogue whatever the onboarding did.
        feature.generation.dependencies.loraCatalogService.getCatalog = [catalog = bundled] { return catalog; };
        feature.dependencies.userDefaults = UserDefaultsSpy::client(defaults);
        // Recorded in the same log as the user-default writes, so a test can see that the
        // catalogue is initialized after them.
        feature.dependencies.loraCatalogService.initializeIfNeeded = [spy = defaults] {
            spy->record("initializeIfNeeded()");
        };
        // The settings need their own client on the same spy: they read and write through their
        // own dependencies, not the root's.
        feature.settings.dependencies.userDefaults = UserDefaultsSpy::client(defaults);
        feature.settings.dependencies.now = [] { return kNow; };
    }

    Store makeStore(State initial = {}) const { return makeStore(feature, std::move(initial)); }
    // For tests that changed a copy of `feature`; the member overload above passes the fixture's
    // own.
    static Store makeStore(const AppFeature& root, State initial) {
        return Store(std::move(initial), kit::store::reducerOf(root));
    }

    // What a panel feature does to its own part for an action, by its own reducer
    // (its effects are not run). The settings read the spy but write nowhere here.

    Change generationDoes(G::Action action) const {
        // The reducer and the action are captured by value, so the change can still run after this
        // helper has returned. The returned effect is discarded: the store under test runs the
        // real one, and running it here would do the work twice.
        return [generation = feature.generation, action](State& s) { (void)generation.reduce(s.generation, action); };
    }
    Change galleryDoes(GalleryFeature::Action action) const {
        return [gallery = feature.gallery, action](State& s) { (void)gallery.reduce(s.gallery, action); };
    }
    Change settingsDoes(S::Action action) const {
        S readOnly = feature.settings;
        // A reference into the local copy, so the replacements below leave the fixture's feature
        // untouched.
        UserDefaultsClient& client = readOnly.dependencies.userDefaults;
        // Without these empty setters the expectation would run the settings reducer against the
        // spy and log each write a second time, and the comparisons of the log would fail. The
        // getters stay in place, so LoadSettings still sees the presets.
        client.setBool = [](bool, const std::string&) {};
        client.setString = [](const std::optional<std::string>&, const std::string&) {};
        client.setInteger = [](std::int64_t, const std::string&) {};
        client.setDouble = [](double, const std::string&) {};
        client.removeObject = [](const std::string&) {};
        // The copy is captured after its setters were replaced; capturing it earlier would keep
        // the writing client.
        return [readOnly, action](State& s) { (void)readOnly.reduce(s.settings, action); };
    }

    /// The style catalogue read again after the onboarding made it: the generation
    /// screen takes its entries, and the root copies them into the settings.
    void receiveCatalogueReload(Store& store, const AppFeature& root, const LoRACatalog& catalog) const {
        // Uses the generation feature of the given root rather than the fixture's, since a test
        // may have changed that root's dependencies.
        const auto does = [&root](G::Action action) {
            return [generation = root.generation, action](State& s) { (void)generation.reduce(s.generation, action); };
        };
        store.receive(generation(G::LoadLoraCatalog{}), does(G::LoadLoraCatalog{}));
        store.receive(generation(G::LoraCatalogLoaded{catalog}), does(G::LoraCatalogLoaded{catalog}));
        // Must be read before the update is received: that step fills settings.loraCatalog, and
        // afterwards this would be false in each case.
        const bool first = !store.state().settings.loraCatalog;
        store.receive(generation(G::LoraCatalogUpdated{catalog}), [&](State& s) {
            does(G::LoraCatalogUpdated{catalog})(s);
            s.settings.loraCatalog = catalog;
        });
        // The file watch is expected only if the settings had no catalogue at all. An empty
        // catalogue counts as one, so a state prepared with LoRACatalog::empty() gets no
        // StartWatchingCatalog here.
        if (first) store.receive(settings(S::StartWatchingCatalog{}));
    }

    /// The gallery's reload of its first page, as rules 8 and 17 start it.
    void receiveGalleryReload(Store& store) const {
        // The three actions come strictly in this order, each one started by the one before: the
        // initial load asks for page 0, and that request reports its result.
        store.receive(gallery(GalleryFeature::LoadInitialPage{}), galleryDoes(GalleryFeature::LoadInitialPage{}));
        store.receive(gallery(GalleryFeature::LoadPage{0}), galleryDoes(GalleryFeature::LoadPage{0}));
        // The fixture sets no gallery dependencies, and the page expected back holds no items.
        const GalleryFeature::PageLoaded loaded{GalleryFeature::PageLoadResult{{}, 0, 0}};
        store.receive(gallery(loaded), galleryDoes(loaded));
    }
};

// State and panels.

TEST_F(AppFeatureTest, FreshStateShowsTheGenerationPanelAndAnEmptyGallery) {
    // No store is needed, since this checks the defaults of a state nobody has acted on.
    const State state;
    EXPECT_EQ(state.selectedPanel, AppFeature::Panel::generation);
    EXPECT_FALSE(state.showOnboarding);
    // The generation and settings parts are compared with their own default states, so a new
    // default in either panel does not break this test.
    EXPECT_EQ(state.generation, G::State());
    EXPECT_EQ(state.settings, S::State());
    // The gallery is checked against literal values instead, so a change to one of its defaults,
    // such as 20 items per page, has to be made here too.
    const GalleryFeature::State& g = state.gallery;
    EXPECT_TRUE(g.galleryItems.empty());
    EXPECT_EQ(g.totalCount, 0);
    EXPECT_EQ(g.currentPage, 0);
    EXPECT_EQ(g.itemsPerPage, 20);
    EXPECT_FALSE(g.selectedItem.has_value());
    EXPECT_FALSE(g.selectedImageDetail.has_value());
    EXPECT_FALSE(g.isLoadingDetail);
    EXPECT_EQ(g.searchText, "");
    EXPECT_EQ(g.sortOrder, GalleryFeature::State::SortOrder::dateDescending);
    EXPECT_EQ(g.viewMode, GalleryFeature::State::ViewMode::grid);
    EXPECT_FALSE(g.isLoading);
    EXPECT_FALSE(g.errorMessage.has_value());
}

TEST_F(AppFeatureTest, PanelsAreFoundByTheirExactLabel) {
    using Panel = AppFeature::Panel;
    // An ASSERT, not an EXPECT: with fewer than three panels the indexing below would run past the
    // end.
    ASSERT_EQ(Panel::allCases.size(), 3u);
    EXPECT_EQ(Panel::allCases[0], Panel::generation);
    EXPECT_EQ(Panel::allCases[1], Panel::gallery);
    EXPECT_EQ(Panel::allCases[2], Panel::settings);
    for (Panel panel : Panel::allCases) {
        // The round trip from label to panel must give the same panel back, which would fail if
        // two panels shared a label.
        EXPECT_EQ(Panel::fromRawValue(panel.rawValue()), panel) << panel;
        EXPECT_EQ(panel.id(), panel.rawValue());
    }
    EXPECT_EQ(Panel(Panel::settings).rawValue(), "Settings");
    EXPECT_EQ(Panel::fromRawValue("Gallery"), Panel::gallery);
    // Near misses of a real label: other case, nothing at all, a trailing space. The lookup
    // neither trims nor folds case, so each gives no panel.
    for (const char* text : {"gallery", "", "Gallery ", "GENERATION"}) {
        EXPECT_FALSE(Panel::fromRawValue(text).has_value()) << "'" << text << "'";
    }
}

// Root actions.

TEST_F(AppFeatureTest, RootActionsChangeOnlyTheRootFields) {
    Store store = makeStore();
    store.send(AppFeature::PanelSelected{AppFeature::Panel::gallery},
               [](State& s) { s.selectedPanel = AppFeature::Panel::gallery; });
    // Nothing is preset in the spy, so the completed flag reads as unset and the launch check
    // opens the onboarding.
    store.send(AppFeature::CheckFirstLaunch{}, [](State& s) { s.showOnboarding = true; });
    // Sent without an expected change because the onboarding is already showing from the step
    // before.
    store.send(AppFeature::ShowOnboarding{});
    store.finish();
    // Opening a panel or the onboarding stores nothing; the completed flag is written on
    // dismissal.
    EXPECT_TRUE(defaults->log().empty());
}

TEST_F(AppFeatureTest, NoOnboardingOnceItWasCompleted) {
    defaults->preset("hasCompletedOnboarding", true);
    Store store = makeStore();
    // No change is given, so the launch check must leave the state as it was.
    store.send(AppFeature::CheckFirstLaunch{});
    // The stored flag holds back only the launch check; an explicit request still opens the
    // onboarding.
    store.send(AppFeature::ShowOnboarding{}, [](State& s) { s.showOnboarding = true; });
}

TEST_F(AppFeatureTest, FinishingOnboardingStoresTheFlagThenTheModelThenInitializesTheCatalogue) {
    State initial;
    initial.showOnboarding = true;
    // Set beforehand so that any adjustment of steps or guidance made along with the new model
    // would show as an unexpected change.
    initial.generation.steps = 30;
    initial.generation.guidanceScale = 2.5f;
    Store store = makeStore(initial);
    store.send(AppFeature::DismissOnboarding{ModelVariant::full}, [](State& s) {
        s.showOnboarding = false;
        // The model goes to two places in one step: the settings' default and the generation
        // form's current selection.
        s.settings.defaultModel = ModelVariant::full;
        s.generation.selectedModel = ModelVariant::full;  // steps and guidance stay
    });
    receiveCatalogueReload(store, feature, bundled);
    store.finish();
    // The whole log is compared, so an extra write fails as well as a wrong order. The flag comes
    // first, then the model under its raw value, then the catalogue's initialization.
    EXPECT_EQ(defaults->log(), (std::vector<std::string>{
                                   R"(setBool(true, "hasCompletedOnboarding"))",
                                   R"(setString("Tongyi-MAI/Z-Image-Turbo", "defaultModel"))",
                                   "initializeIfNeeded()",
                               }));
}

TEST_F(AppFeatureTest, ClosingOnboardingWithoutAModelStoresOnlyTheFlag) {
    State initial;
    initial.showOnboarding = true;
    Store store = makeStore(initial);
    // Without a model neither the settings' default nor the form's selection is touched, and the
    // log below has no defaultModel entry.
    store.send(AppFeature::DismissOnboarding{std::nullopt}, [](State& s) { s.showOnboarding = false; });
    receiveCatalogueReload(store, feature, bundled);
    store.finish();
    EXPECT_EQ(defaults->log(), (std::vector<std::string>{
                                   R"(setBool(true, "hasCompletedOnboarding"))",
                                   "initializeIfNeeded()",
                               }));
}

TEST_F(AppFeatureTest, AFailedCatalogueWriteIsOnlyLoggedAndTheOnboardingStaysDone) {
    // The catalogue's folder lies below a plain file, so its first write fails.
    TempDir temp;
    quorvane::testing::writeText(temp.path() / "blocker", "not a folder");
    // Held by shared_ptr because the closure below needs the service to live as long as any copy
    // of `root`.
    auto catalogue = std::make_shared<LoRACatalogService>(temp.path() / "blocker" / "Quorvane",
                                                          kit::log::Logger("quorvane.lora-catalog"));
    AppFeature root = feature;
    root.dependencies.loraCatalogService.initializeIfNeeded = [catalogue] { catalogue->initializeIfNeeded(); };

    // Made before the store, so that it is already listening when the service logs its failed
    // write.
    kit::log::LogCapture capture;
    State initial;
    initial.showOnboarding = true;
    {
        // The inner scope destroys the store before the captured messages are read.
        Store store = makeStore(root, initial);
        store.send(AppFeature::DismissOnboarding{std::nullopt}, [](State& s) { s.showOnboarding = false; });
        // The reload still delivers the bundled catalogue, since the copied generation feature
        // keeps the fixture's getCatalog and does not ask the failing service.
        receiveCatalogueReload(store, root, bundled);
        store.finish();
    }
    EXPECT_TRUE(capture.contains("Failed to save initial catalog")) << ::testing::PrintToString(capture.messages());
    // There is no initializeIfNeeded() entry this time: the real service replaced the stub that
    // recorded it. The flag is stored although the catalogue could not be written.
    EXPECT_EQ(defaults->log(), (std::vector<std::string>{R"(setBool(true, "hasCompletedOnboarding"))"}));

    // A fresh state on the same spy plays the next start of the application. The flag is stored,
    // so the check is expected to change nothing.
    Store nextLaunch = makeStore(root, State());
    nextLaunch.send(AppFeature::CheckFirstLaunch{});
}

TEST_F(AppFeatureTest, TheCatalogueTheOnboardingMakesIsListedAtOnce) {
    // Before the onboarding there is no catalogue file; finishing it writes one.
    LoRACatalog written = LoRACatalogService::bundledCatalog();
    // Cut to two entries so that it differs from the bundled catalogue; a reload that reached the
    // fixture's stub would be noticed.
    written.loras.resize(2);
    // Plays the catalogue file: an empty optional until initializeIfNeeded fills it, and shared by
    // the writing and the reading closure.
    auto file = std::make_shared<std::optional<LoRACatalog>>();
    AppFeature root = feature;
    root.dependencies.loraCatalogService.initializeIfNeeded = [file, written] { *file = written; };
    // If the reload ran before the initialization it would deliver the empty catalogue here, and
    // the received action would not match `written`.
    root.generation.dependencies.loraCatalogService.getCatalog = [file] {
        return file->value_or(LoRACatalog::empty());
    };

    State initial;
    initial.showOnboarding = true;
    // The settings therefore already hold a catalogue, though an empty one, and
    // receiveCatalogueReload expects no start of the file watch.
    initial.settings.loraCatalog = LoRACatalog::empty();  // read by the first appearance of the panels
    Store store = makeStore(root, initial);
    store.send(AppFeature::DismissOnboarding{std::nullopt}, [](State& s) { s.showOnboarding = false; });
    receiveCatalogueReload(store, root, written);
    store.finish();
    // Checks the end of the path in both panels: entries and categories in the generation state,
    // the whole catalogue in the settings.
    EXPECT_EQ(store.state().generation.availableLoras, written.loras);
    EXPECT_EQ(store.state().generation.loraCategories, written.categories);
    EXPECT_EQ(store.state().settings.loraCatalog, written);
}

// Generation actions.

TEST_F(AppFeatureTest, AChosenModelBecomesTheStoredDefaultInTheOrderOfTheChoices) {
    Store store = makeStore();
    for (ModelVariant model : {ModelVariant::full, ModelVariant::baseFull}) {
        const G::Action chosen = G::ModelSelected{model};
        // The generation panel's own reduction is applied first, then the root's addition: the
        // chosen model also becomes the settings' default.
        store.send(generation(chosen), [&, model](State& s) {
            generationDoes(chosen)(s);
            s.settings.defaultModel = model;
        });
    }
    // The settings' own change of the default model writes the same key, after.
    store.send(settings(S::DefaultModelChanged{ModelVariant::quantized8bit}),
               [](State& s) { s.settings.defaultModel = ModelVariant::quantized8bit; });
    // The log is read after finish(), when the effects that write the choices are through.
    store.finish();
    // One write for each choice, in the order sent, with none dropped or merged.
    EXPECT_EQ(defaults->log(), (std::vector<std::string>{
                                   R"(setString("Tongyi-MAI/Z-Image-Turbo", "defaultModel"))",
                                   R"(setString("Tongyi-MAI/Z-Image", "defaultModel"))",
                                   R"(setString("velko/Z-Image-Turbo-8bit", "defaultModel"))",
                               }));
    // The last write wins, so the stored value is the one chosen in the settings and not either
    // model picked on the generation screen.
    EXPECT_EQ(defaults->value<std::string>("defaultModel"), "velko/Z-Image-Turbo-8bit");
}

TEST_F(AppFeatureTest, AFinishedImageIsSavedFirstThenTheSelectedModelIsChecked) {
    struct Case {
        const char* name;
        bool autoSave;
        bool offline;
    };
    // The four combinations of the two switches. Auto-save decides whether the image is saved and
    // the gallery reloaded, offline mode whether the model check runs, and neither affects the
    // other.
    const Case cases[] = {
        {"auto-save off, offline", false, true},
        {"auto-save on, offline", true, true},
        {"auto-save off, online", false, false},
        {"auto-save on, online", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model check waits until the save road is through, so the two effects
        // report in a fixed order.
        auto gate = std::make_shared<Gate>();
        // Collects the ids passed to the database, which is replaced below. A new gate and list
        // are made per case, because a gate can open only once and the count must start at zero.
        auto saved = std::make_shared<std::vector<std::string>>();
        AppFeature root = feature;
        // Holds the worker at the gate, then reports no update, which arrives further down as
        // ModelUpdateCheckCompleted with false.
        root.settings.dependencies.modelUpdateService.checkForUpdates = [gate](const std::string&) {
            gate->wait();
            return std::optional<zimage::ModelResolution::UpdateInfo>();
        };
        root.generation.dependencies.databaseService.saveImage = [saved](const GeneratedImage& image) {
            saved->push_back(image.id);
        };

        State initial;
        initial.settings.autoSave = c.autoSave;
        initial.settings.offlineModeEnabled = c.offline;
        initial.generation.isGenerating = true;
        // The check is for the model selected now, not the one that made the image.
        initial.generation.selectedModel = ModelVariant::baseFull;
        // The store is made after the dependencies of `root` and the initial state are complete.
        Store store = makeStore(root, initial);

        const G::Action completed = G::GenerationCompleted{finishedImage()};
        // The direct change is the generation panel's alone; the save and the model check follow
        // as actions of their own.
        store.send(generation(completed), generationDoes(completed));
        // The save is asked for before the model check, so it has to be received first.
        if (c.autoSave) store.receive(generation(G::SaveToGallery{}), generationDoes(G::SaveToGallery{}));
        if (!c.offline) {
            // Carries baseFull, the current selection, although finishedImage() names
            // quantized8bit as its model.
            store.receive(settings(S::CheckForModelUpdates{ModelVariant::baseFull}),
                          [](State& s) { s.settings.isCheckingForUpdates = true; });
        }
        if (c.autoSave) {
            // The completion carries the id of the saved image, and the gallery reload follows it.
            const G::Action done = G::SaveToGalleryCompleted{kit::Unit{}, finishedImage().id};
            store.receive(generation(done), generationDoes(done));
            receiveGalleryReload(store);
        }
        // Opened only now, after the save and the reload were received. Opened earlier, the
        // check's result could arrive between them and the order would vary from run to run. In
        // the offline cases nobody waits and opening has no effect.
        gate->open();
        if (!c.offline) {
            store.receive(settings(S::ModelUpdateCheckCompleted{ModelVariant::baseFull, false}), [](State& s) {
                // A check without an update still leaves traces: an explicit false entry for the
                // model and the time from the fixture's clock.
                s.settings.isCheckingForUpdates = false;
                s.settings.modelUpdateAvailable[ModelVariant::baseFull] = false;
                s.settings.lastUpdateCheck = kNow;
            });
        }
        store.finish();
        // Guards against a save without the switch and against a second save of the same image.
        EXPECT_EQ(saved->size(), c.autoSave ? 1u : 0u);
    }
}

TEST_F(AppFeatureTest, AFailedGenerationStartsNothing) {
    State initial;
    // Auto-save is on, so a save wrongly started by the failed result would turn up as an action
    // nobody expected.
    initial.settings.autoSave = true;
    initial.generation.isGenerating = true;
    Store store = makeStore(initial);
    const G::Action failed = G::GenerationCompleted{failure("Generation failed: out of memory")};
    // Only the generation panel's own handling of the failure is expected, with no action after
    // it.
    store.send(generation(failed), generationDoes(failed));
    store.finish();
}

TEST_F(AppFeatureTest, OnlyASuccessfulSaveReloadsTheGallery) {
    Store store = makeStore();
    const G::Action failed = G::SaveToGalleryCompleted{failure("Insert failed: disk full")};
    // No gallery action is received between this and the next send, so the failed save must not
    // start a reload.
    store.send(generation(failed), generationDoes(failed));
    // Sent without an image id, which shows that the reload depends on success alone.
    const G::Action done = G::SaveToGalleryCompleted{kit::Unit{}};
    store.send(generation(done), generationDoes(done));
    receiveGalleryReload(store);
    store.finish();
}

TEST_F(AppFeatureTest, ManageStylesOpensTheSettingsAdvancedTab) {
    Store store = makeStore();
    store.send(generation(G::ManageStylesTapped{}), [&](State& s) {
        generationDoes(G::ManageStylesTapped{})(s);
        // The root adds two changes to the panel's own in the same step: it switches to the
        // settings panel and selects its `models` tab.
        s.selectedPanel = AppFeature::Panel::settings;
        s.settings.selectedTab = S::SettingsTab::models;
    });
}

// Gallery actions.

TEST_F(AppFeatureTest, UsePromptPutsTheStoredSettingsOnTheGenerationForm) {
    State initial;
    initial.selectedPanel = AppFeature::Panel::gallery;
    // The old form values differ from those of both items, so a field that was not copied would
    // stand out.
    initial.generation.prompt = "old prompt";
    initial.generation.negativePrompt = "old negative";
    initial.generation.seed = "42";
    // Differs from both items' models, so a reuse that also changed the default model would be
    // caught.
    initial.settings.defaultModel = ModelVariant::full;

    GalleryItem largestSeed;
    largestSeed.prompt = "a lighthouse";
    largestSeed.negativePrompt = "blurry";
    largestSeed.width = 40;  // as stored: the form's own limits do not apply
    largestSeed.height = 2000;
    largestSeed.steps = 80;
    largestSeed.guidanceScale = 25.0f;
    // The largest unsigned 64-bit value, 2^64 - 1. It does not fit a signed integer, so the seed
    // text must be formed from the unsigned number to read 18446744073709551615.
    largestSeed.seed = std::numeric_limits<std::uint64_t>::max();
    largestSeed.modelVariant = ModelVariant::quantized8bit;

    GalleryItem baseWithoutSeed;
    baseWithoutSeed.prompt = "a harbour";
    baseWithoutSeed.width = 768;
    baseWithoutSeed.height = 512;
    baseWithoutSeed.steps = 9;
    baseWithoutSeed.guidanceScale = 0.0f;
    baseWithoutSeed.modelVariant = ModelVariant::baseFull;

    struct Case {
        const char* name;
        GalleryItem item;
        // Writes the expected form on top of the old one; fields it does not name are expected to
        // keep their value.
        std::function<void(G::State&)> form;
    };
    const Case cases[] = {
        {"largest seed", largestSeed,
         [](G::State& g) {
             g.prompt = "a lighthouse";
             g.negativePrompt = "blurry";
             g.width = 40;
             g.height = 2000;
             // 40 by 2000 belongs to no preset, so the form has to show the size in its own
             // fields.
             g.selectedPreset = DimensionPreset::custom;
             g.steps = 80;
             g.guidanceScale = 25.0f;
             g.seed = "18446744073709551615";
             g.selectedModel = ModelVariant::quantized8bit;
         }},
        {"base model, no seed, no negative prompt", baseWithoutSeed,
         [](G::State& g) {
             g.prompt = "a harbour";
             // An item without a negative prompt clears the old text, unlike the seed, where a
             // missing value leaves the field as it was.
             g.negativePrompt = "";
             g.width = 768;
             g.height = 512;
             g.selectedPreset = DimensionPreset::custom;
             g.steps = 9;  // no base-model adjustment
             g.guidanceScale = 0.0f;
             g.selectedModel = ModelVariant::baseFull;  // the seed text stays "42"
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the same initial state, so the first item's values cannot
        // leak into the second case.
        Store store = makeStore(initial);
        const GalleryFeature::Action use = GalleryFeature::UseForRegeneration{c.item};
        store.send(gallery(use), [&](State& s) {
            galleryDoes(use)(s);
            // Applied after the gallery's own reduction; the root copies the item and then shows
            // the generation panel.
            c.form(s.generation);
            s.selectedPanel = AppFeature::Panel::generation;  // settings.defaultModel stays full
        });
        store.finish();
    }
    // Reusing a model this way stores nothing, whereas choosing one on the generation screen
    // writes defaultModel.
    EXPECT_TRUE(defaults->log().empty());
}

TEST_F(AppFeatureTest, UsePromptPutsAwayTheGuideImageAndTheInpaintingSetUp) {
    QImage picture(8, 8, QImage::Format_RGB32);
    // QImage leaves a new picture's pixels uninitialized, so they are filled to give them a
    // defined value.
    picture.fill(Qt::gray);
    State initial;
    initial.selectedPanel = AppFeature::Panel::gallery;
    G::State& form = initial.generation;
    // The guide image and the inpainting set-up are both filled in, so that each of the three
    // clearing actions below has something to remove.
    form.guideImage = SendableNSImage(picture);
    form.guideImageURL = "/pictures/pose.png";
    form.processedGuideCGImages.emplace(GuideImageMode::canny, SendableCGImage(picture));
    form.selectedGuideMode = GuideImageMode::canny;
    form.isInpaintingEnabled = true;
    form.inpaintSourceImage = SendableNSImage(picture);
    form.inpaintSourceImageCG = SendableCGImage(picture);
    form.maskImageCG = SendableCGImage(picture);
    form.inpaintingMode = G::InpaintingMode::controlGuidedInpainting;

    GalleryItem item;
    item.prompt = "a harbour";
    item.width = 768;
    item.height = 512;
    item.steps = 9;
    item.modelVariant = ModelVariant::quantized8bit;
    Store store = makeStore(initial);
    // Accepts whatever state the reducer reached. This test is about the follow-up actions and the
    // final form, which is checked field by field after finish().
    store.send(gallery(GalleryFeature::UseForRegeneration{item}), [](State& e, const State& reached) { e = reached; });
    // The reuse is followed by three actions in this order: guide image cleared, inpainting
    // switched off, inpainting source cleared.
    store.receive(generation(G::ClearGuideImage{}), [](State& e, const State& reached) { e = reached; });
    store.receive(generation(G::ToggleInpainting{false}), [](State& e, const State& reached) { e = reached; });
    store.receive(generation(G::ClearInpaintSource{}), [](State& e, const State& reached) { e = reached; });
    store.finish();

    const G::State& used = store.state().generation;
    // The clearing actions must not disturb the prompt that the reuse has just written.
    EXPECT_EQ(used.prompt, "a harbour");
    EXPECT_FALSE(used.guideImage);
    EXPECT_TRUE(used.processedGuideCGImages.empty());
    EXPECT_FALSE(used.isInpaintingEnabled);
    EXPECT_FALSE(used.inpaintSourceImageCG);
    EXPECT_FALSE(used.maskImageCG);
    // What runs now carries neither extra.
    const GenerationParameters request = generationParameters(used);
    // Checked on the built request as well as on the form, since it is the request that a
    // generation runs with.
    EXPECT_FALSE(request.controlImageConfig);
    EXPECT_FALSE(request.inpaintingConfig);
    // The width comes from the reused item, which shows that the request was built from the new
    // form.
    EXPECT_EQ(request.width, 768);
}

TEST_F(AppFeatureTest, AGalleryActionLeavesTheOtherPanelsAlone) {
    State initial;
    // Values set by hand in both other panels, so that a reset to the defaults would be noticed as
    // well as a wrong write.
    initial.generation.prompt = "a lighthouse";
    initial.generation.seed = "7";
    initial.settings.autoSave = true;
    Store store = makeStore(initial);
    const GalleryFeature::Action action = GalleryFeature::ViewModeChanged{GalleryFeature::State::ViewMode::list};
    // The expected change comes from the gallery's reducer alone; the comparisons below state the
    // same for the other two parts explicitly.
    store.send(gallery(action), galleryDoes(action));
    store.finish();
    EXPECT_EQ(store.state().generation, initial.generation);
    EXPECT_EQ(store.state().settings, initial.settings);
    EXPECT_EQ(store.state().gallery.viewMode, GalleryFeature::State::ViewMode::list);
}

TEST_F(AppFeatureTest, TheGalleryOpensInTheViewAndOrderTheUserLeftItIn) {
    using GS = GalleryFeature::State;
    {
        Store store = makeStore();
        const GalleryFeature::Action list = GalleryFeature::ViewModeChanged{GS::ViewMode::list};
        // A change of view reloads nothing, while the change of sort order below starts again from
        // page 0.
        store.send(gallery(list), galleryDoes(list));
        const GalleryFeature::Action byPrompt = GalleryFeature::SortOrderChanged{GS::SortOrder::promptAlphabetical};
        store.send(gallery(byPrompt), galleryDoes(byPrompt));
        store.receive(gallery(GalleryFeature::LoadPage{0}), galleryDoes(GalleryFeature::LoadPage{0}));
        const GalleryFeature::PageLoaded loaded{GalleryFeature::PageLoadResult{{}, 0, 0}};
        store.receive(gallery(loaded), galleryDoes(loaded));
        store.finish();
        // Both choices are stored by their labels, the same texts the cases below preset.
        EXPECT_EQ(defaults->log(), (std::vector<std::string>{
                                       R"(setString("List", "galleryViewMode"))",
                                       R"(setString("Prompt A-Z", "gallerySortOrder"))",
                                   }));
    }
    // The next launch: the first action puts them back, before the first page loads.
    struct Case {
        const char* name;
        // No value means that the key is not preset at all, which is not the same as an empty
        // text.
        std::optional<std::string> viewMode, sortOrder;
        GS::ViewMode expectedMode;
        GS::SortOrder expectedOrder;
    };
    const Case cases[] = {
        {"as stored", "List", "Prompt A-Z", GS::ViewMode::list, GS::SortOrder::promptAlphabetical},
        {"nothing stored", std::nullopt, std::nullopt, GS::ViewMode::grid, GS::SortOrder::dateDescending},
        {"unknown texts", "list", "Newest", GS::ViewMode::grid, GS::SortOrder::dateDescending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own spy: the fixture's still holds the choices stored by the first
        // half and would spoil the case with nothing stored.
        auto stored = std::make_shared<UserDefaultsSpy>();
        // Set so that the launch check leaves showOnboarding alone and the gallery's two fields
        // are the sole expected changes.
        stored->preset("hasCompletedOnboarding", true);
        if (c.viewMode) stored->preset("galleryViewMode", *c.viewMode);
        if (c.sortOrder) stored->preset("gallerySortOrder", *c.sortOrder);
        AppFeature root = feature;
        // Replacing the root's client is enough, because it is the root that reads the two choices
        // during the launch check.
        root.dependencies.userDefaults = UserDefaultsSpy::client(stored);
        Store store = makeStore(root, State());
        store.send(AppFeature::CheckFirstLaunch{}, [&](State& s) {
            // Stored texts are matched exactly: "list" in lower case is not "List", so the view
            // falls back to the grid, and the unknown order falls back to newest first.
            s.gallery.viewMode = c.expectedMode;
            s.gallery.sortOrder = c.expectedOrder;
        });
        store.finish();
        // Putting the choices back must not write them again.
        EXPECT_TRUE(stored->log().empty());
    }
}

// Settings actions.

TEST_F(AppFeatureTest, SettingsChangesAreMirroredIntoTheGenerationState) {
    State initial;
    // Both sides of each mirrored switch start on, so the two states agree at first and switching
    // one off is visible in the form.
    for (auto* part : {&initial.settings.offlineModeEnabled, &initial.generation.offlineModeEnabled,
                       &initial.settings.enablePromptEnhancement, &initial.generation.promptEnhancementEnabled,
                       &initial.generation.enhancePrompt}) {
        *part = true;
    }
    // Values that the last cases must leave alone: a default of 20 steps, for example, does not
    // replace these 30, and a new default model does not replace `full`.
    initial.generation.selectedModel = ModelVariant::full;
    initial.generation.width = 1024;
    initial.generation.steps = 30;
    // The same custom text in both copies of each control-network field, so a case that changes
    // one field shows at once if another was mirrored by mistake.
    for (auto* text : {&initial.settings.controlNetRepo8bit, &initial.generation.controlNetRepo8bit,
                       &initial.settings.controlNetFile8bit, &initial.generation.controlNetFile8bit,
                       &initial.settings.controlNetRepoFull, &initial.generation.controlNetRepoFull,
                       &initial.settings.controlNetFileFull, &initial.generation.controlNetFileFull}) {
        *text = "me/custom";
    }

    struct Case {
        const char* name;
        S::Action action;
        // Holds only what the root adds to the generation form; the change to the settings
        // themselves is computed by settingsDoes.
        std::function<void(G::State&)> form;
    };
    const Case cases[] = {
        {"offline off", S::OfflineModeChanged{false}, [](G::State& g) { g.offlineModeEnabled = false; }},
        {"enhancement on keeps the toggle", S::EnablePromptEnhancementChanged{true}, [](G::State&) {}},
        {"enhancement off clears the toggle", S::EnablePromptEnhancementChanged{false},
         [](G::State& g) {
             // Switching the feature off also clears the form's own toggle, since it could no
             // longer take effect. Switching it on leaves the toggle as the user set it.
             g.promptEnhancementEnabled = false;
             g.enhancePrompt = false;
         }},
        {"8-bit repository, empty", S::ControlNetRepo8bitChanged{""}, [](G::State& g) { g.controlNetRepo8bit = ""; }},
        {"8-bit file", S::ControlNetFile8bitChanged{"a.safetensors"},
         [](G::State& g) { g.controlNetFile8bit = "a.safetensors"; }},
        {"full repository", S::ControlNetRepoFullChanged{"me/full"},
         [](G::State& g) { g.controlNetRepoFull = "me/full"; }},
        {"full file", S::ControlNetFileFullChanged{"b.safetensors"},
         [](G::State& g) { g.controlNetFileFull = "b.safetensors"; }},
        {"control-network reset", S::ResetControlNetDefaults{},
         [](G::State& g) {
             // The reset mirrors the built-in names into the four fields, so no "me/custom" text
             // remains in the form.
             g.controlNetRepo8bit = ControlImageConfig::quantized8bitControlnetWeights;
             g.controlNetFile8bit = ControlImageConfig::quantized8bitControlnetWeightsFile;
             g.controlNetRepoFull = ControlImageConfig::defaultControlnetWeights;
             g.controlNetFileFull = ControlImageConfig::defaultControlnetWeightsFile;
         }},
        {"reset to defaults: the switches only", S::ResetDefaults{},
         [](G::State& g) {
             // The four control-network texts are not named here and so are expected to stay
             // "me/custom" in the form.
             g.offlineModeEnabled = false;
             g.promptEnhancementEnabled = false;
             g.enhancePrompt = false;
         }},
        // These reach the form only at the next settings load.
        {"default model", S::DefaultModelChanged{ModelVariant::baseFull}, [](G::State&) {}},
        {"default steps", S::DefaultStepsChanged{20}, [](G::State&) {}},
        {"auto-save", S::AutoSaveChanged{true}, [](G::State&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store = makeStore(initial);
        store.send(settings(c.action), [&](State& s) {
            // The settings' reduction comes first and the mirroring second, following the root's
            // own order.
            settingsDoes(c.action)(s);
            c.form(s.generation);
        });
        store.finish();
    }
}

TEST_F(AppFeatureTest, LoadedSettingsAreCopiedIntoTheGenerationForm) {
    struct Case {
        const char* name;
        std::string storedModel;
        std::int64_t storedSteps;
        ModelVariant model;
        std::int64_t steps;
        float guidance;
    };
    // For the base model the 9 stored steps become 50 with guidance 4, while the other two cases
    // keep their 12 stored steps with guidance 0.
    const Case cases[] = {
        {"base model", ModelVariant(ModelVariant::baseFull).rawValue(), 9, ModelVariant::baseFull, 50, 4.0f},
        {"turbo model", ModelVariant(ModelVariant::full).rawValue(), 12, ModelVariant::full, 12, 0.0f},
        // An unknown stored model leaves the settings' default, and the form follows it.
        {"unknown model", "nobody/nothing", 12, ModelVariant::quantized8bit, 12, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The presets go into the fixture's spy and overwrite those of the case before, so each
        // load sees its own model and steps.
        defaults->preset("defaultModel", c.storedModel);
        defaults->preset("defaultSteps", c.storedSteps);
        defaults->preset("defaultWidth", std::int64_t{640});
        defaults->preset("defaultHeight", std::int64_t{768});
        defaults->preset("offlineModeEnabled", true);
        defaults->preset("enablePromptEnhancement", true);
        defaults->preset("controlNetRepo8bit", std::string("me/controlnet-8bit"));

        State initial;
        // Starts from a base model with 50 steps and guidance 4, so the turbo cases must actively
        // bring steps and guidance down.
        initial.generation.selectedModel = ModelVariant::baseQuantized8bit;
        initial.generation.steps = 50;
        initial.generation.guidanceScale = 4.0f;
        initial.generation.enhancePrompt = true;
        Store store = makeStore(initial);
        store.send(settings(S::LoadSettings{}), [&](State& s) {
            // Computed through the read-only settings copy, which reads the same presets as the
            // store's reducer.
            settingsDoes(S::LoadSettings{})(s);
            G::State& g = s.generation;
            g.selectedModel = c.model;
            g.width = 640;
            g.height = 768;
            g.selectedPreset = DimensionPreset::custom;  // the fields show the stored size
            g.steps = c.steps;
            g.guidanceScale = c.guidance;
            g.offlineModeEnabled = true;
            g.promptEnhancementEnabled = true;
            g.controlNetRepo8bit = "me/controlnet-8bit";
        });
        // For the unknown stored text this confirms that the settings kept their default model and
        // did not end up without one.
        EXPECT_EQ(store.state().settings.defaultModel, c.model);
        // A settings load also asks for the gallery's statistics. A count of 0 equals the value
        // already held, so neither action is given a change.
        store.receive(settings(S::LoadGalleryStats{}));
        store.receive(settings(S::GalleryStatsLoaded{0}));
        store.finish();
    }
}

// A size written by the root comes with the preset of exactly that size, or
// `custom` (whose fields show it): the menu never names a size other than the one made.
TEST_F(AppFeatureTest, EverySizeTheRootWritesShowsItsOwnPreset) {
    struct Case {
        const char* name;
        // Takes the fixture because a settings load gets its size from the spy; the reuse cases
        // carry theirs in the item and ignore it.
        std::function<Action(AppFeatureTest&)> write;  // presets what it needs, gives the action
        bool loadsStats;                                 // a settings load asks for the image count
        std::int64_t width, height;
        DimensionPreset shown;
    };
    const auto loaded = [](std::int64_t width, std::int64_t height) {
        // The presets are written when the returned function runs, not while the table is built.
        // Otherwise the last stored size would apply to all the load cases.
        return [width, height](AppFeatureTest& test) {
            test.defaults->preset("defaultWidth", width);
            test.defaults->preset("defaultHeight", height);
            return settings(S::LoadSettings{});
        };
    };
    const auto reused = [](std::int64_t width, std::int64_t height) {
        return [width, height](AppFeatureTest&) {
            GalleryItem item;
            item.width = width;
            item.height = height;
            item.modelVariant = ModelVariant::quantized8bit;
            return gallery(GalleryFeature::UseForRegeneration{item});
        };
    };
    // A preset is shown only if both sides match: 1024 by 576 is landscapeWide and 1024 by 1024 is
    // square1024, but 1024 by 640 shares only its width with them and gives custom.
    const Case cases[] = {
        {"stored default Landscape Wide", loaded(1024, 576), true, 1024, 576, DimensionPreset::landscapeWide},
        {"stored default Square", loaded(1024, 1024), true, 1024, 1024, DimensionPreset::square1024},
        {"stored size of no preset", loaded(800, 600), true, 800, 600, DimensionPreset::custom},
        {"reused 512 by 512 image", reused(512, 512), false, 512, 512, DimensionPreset::square512},
        {"reused Portrait 9:16 image", reused(640, 1152), false, 640, 1152, DimensionPreset::portrait9x16},
        {"reused image of no preset", reused(700, 300), false, 700, 300, DimensionPreset::custom},
        {"reused 1024 by 640 image", reused(1024, 640), false, 1024, 640, DimensionPreset::custom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State initial;
        initial.generation.selectedPreset = DimensionPreset::square1024;  // a preset of another size
        Store store = makeStore(initial);
        // Has to run before the send, as it may preset the size which that action reads.
        const Action write = c.write(*this);
        store.send(write, [&](State& s, const State& reached) {
            s = reached;  // the other fields are the other tests' concern
        });
        // A reference into the store's state, read after the send has finished the change.
        const G::State& form = store.state().generation;
        EXPECT_EQ(form.width, c.width);
        EXPECT_EQ(form.height, c.height);
        EXPECT_EQ(form.selectedPreset, c.shown);
        // Only a settings load is followed by the statistics; a reuse leaves nothing to receive.
        if (c.loadsStats) {
            store.receive(settings(S::LoadGalleryStats{}));
            store.receive(settings(S::GalleryStatsLoaded{0}));
        }
        store.finish();
    }
}

TEST_F(AppFeatureTest, ACatalogueChangeInTheSettingsReachesTheStyleListOnce) {
    LoRACatalog catalog = LoRACatalogService::bundledCatalog();
    // Cut to one entry so that it cannot be confused with the bundled catalogue the fixture
    // serves.
    catalog.loras.resize(1);
    // The two ways a catalogue can change in this test: the watched file changed, or a style was
    // saved. Both must take the same road.
    const S::Action changes[] = {S::CatalogFileChanged{catalog}, S::LoRASaved{catalog}};
    for (const S::Action& change : changes) {
        SCOPED_TRACE(kit::store::describe(change));
        Store store = makeStore();
        // The settings change their own part first, and the root then passes the catalogue on as
        // an action to the generation panel.
        store.send(settings(change), settingsDoes(change));
        const G::Action updated = G::LoraCatalogUpdated{catalog};
        // The update copies the catalogue back into the settings, but this must not start another
        // round. The settings already held it, so no file watch starts either.
        store.receive(generation(updated), [&](State& s) {
            generationDoes(updated)(s);
            s.settings.loraCatalog = catalog;  // the same catalogue once more
        });
        store.finish();
        EXPECT_EQ(store.state().generation.availableLoras, catalog.loras);
        EXPECT_EQ(store.state().generation.loraCategories, catalog.categories);
        EXPECT_EQ(store.state().settings.loraCatalog, catalog);
    }
}

TEST_F(AppFeatureTest, TheGenerationScreensCatalogueLoadIsCopiedIntoTheSettingsAndStartsTheFileWatchOnce) {
    LoRACatalog catalog = LoRACatalogService::bundledCatalog();
    catalog.loras.resize(2);
    AppFeature root = feature;
    // The generation screen reads this shortened catalogue in place of the fixture's bundled one.
    root.generation.dependencies.loraCatalogService.getCatalog = [catalog] { return catalog; };
    // Counted in shared storage, because the closure may be copied along with the root.
    auto watches = std::make_shared<int>(0);
    // Replaces the real watch and drops the callback, so no file change can reach the store.
    root.settings.dependencies.loraCatalogService.startWatching = [watches](LoRACatalogService::OnChange) {
        ++*watches;
    };
    Store store = makeStore(root, State());
    // Two appearances of the screen, each loading the catalogue again. The second finds the
    // settings filled and has to leave the watch alone.
    for (int appearance = 0; appearance < 2; ++appearance) {
        store.send(generation(G::LoadLoraCatalog{}), generationDoes(G::LoadLoraCatalog{}));
        const G::Action loaded = G::LoraCatalogLoaded{catalog};
        store.receive(generation(loaded), generationDoes(loaded));  // the root waits for the update
        const G::Action updated = G::LoraCatalogUpdated{catalog};
        store.receive(generation(updated), [&](State& s) {
            generationDoes(updated)(s);
            s.settings.loraCatalog = catalog;
        });
        // Only the first load, which fills the settings, starts the watch.
        if (appearance == 0) store.receive(settings(S::StartWatchingCatalog{}));
    }
    store.finish();
    // Read after finish(), once the effect that starts the watch has run.
    EXPECT_EQ(*watches, 1);
}

TEST_F(AppFeatureTest, TheSavedImageMaySaveAgainOnceGoneFromTheGallery) {
    const std::string shown = finishedImage().id;
    struct Case {
        const char* name;
        Action gone;
        // Whether the shown image should still count as saved; where it does not, it may be saved
        // again.
        bool stillSaved;
    };
    const Case cases[] = {
        {"the shown image deleted", gallery(GalleryFeature::DeleteCompleted{shown}), false},
        {"another image deleted", gallery(GalleryFeature::DeleteCompleted{std::string("other")}), true},
        {"a failed delete", gallery(GalleryFeature::DeleteCompleted{failure("Not found")}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State initial;
        initial.generation.currentImage = finishedImage();
        // The saved id equals the shown image's id, so the image counts as saved at the start of
        // each case.
        initial.generation.savedImageId = shown;
        Store store = makeStore(initial);
        store.send(c.gone, [](State& e, const State& reached) { e = reached; });
        // The mark goes only when the deleted id is the saved one. Another id or a failed delete
        // leaves it, which prevents the same image from being stored twice.
        EXPECT_EQ(store.state().generation.isCurrentImageSaved(), c.stillSaved);
        store.finish();
    }
}

TEST_F(AppFeatureTest, AClearedGalleryReloadsItsFirstPage) {
    State initial;
    // Some earlier count, so that the settings' own reaction to the clearing starts from a filled
    // gallery.
    initial.settings.galleryImageCount = 12;
    initial.generation.savedImageId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    Store store = makeStore(initial);
    store.send(settings(S::GalleryClearCompleted{}), [this](State& s) {
        // The settings' own reduction, followed by the root's addition: the saved mark is dropped
        // without comparing ids, since no image is left in the gallery.
        settingsDoes(S::GalleryClearCompleted{})(s);
        s.generation.savedImageId.reset();  // the shown image may be saved again
    });
    // The gallery panel holds its own list of items, so it has to load page 0 again to show that
    // they are gone.
    receiveGalleryReload(store);
    store.finish();
}

}  // namespace
}  // namespace quorvane
