// Styles on the generation screen, driven through the TestStore: the catalogue,
// the choice and its strength, a vanished style file, and the import road (with
// fake clients, and with the real catalogue and storage on a temporary folder).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/features/generation/generation_feature.h"
#include "core/services/local_lora_storage_error.h"
#include "core/services/local_lora_storage_service.h"
#include "core/services/lora_catalog_service.h"
#include "kit/log/logger.h"
#include "kit/store/test_store.h"
#include "tests/app/generation/generation_store_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using State = GenerationFeature::State;
using Action = GenerationFeature::Action;
using Store = testing::GenerationStore;
using G = GenerationFeature;

// A fixed identifier makes the id of an imported style predictable: "local-" followed by this
// text.
const std::string kUUID = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";

// Name and file name follow from the id: "a" gives "Style a" and "a.safetensors". Two calls with
// the same arguments give equal entries, so a test can build the expected style anew instead of
// keeping the first one.
LoRAEntry style(std::string id, float defaultScale = 1.0f) {
    LoRAEntry entry;
    entry.id = std::move(id);
    entry.name = "Style " + entry.id;
    entry.category = "artistic";
    entry.filename = entry.id + ".safetensors";
    entry.defaultScale = defaultScale;
    return entry;
}

// The one category is the one that style() assigns, so a catalogue built from such entries is
// consistent in itself.
LoRACatalog catalogOf(std::vector<LoRAEntry> loras) {
    LoRACatalog catalog;
    catalog.loras = std::move(loras);
    catalog.categories = {{"artistic", "Artistic Styles"}};
    return catalog;
}

struct GenerationStylesTest : testing::GenerationStoreTest {
    // Only the identifier source is replaced for all tests; each test sets the other clients it
    // depends on before it makes its store.
    GenerationStylesTest() {
        feature.dependencies.uuid = [] { return kUUID; };
    }
};

// Loading takes three actions: the request raises the loading flag, the answer fills the lists and
// lowers it, and an update then hands the same catalogue on.
TEST_F(GenerationStylesTest, LoadShowsTheCatalogueAndPassesItOn) {
    const LoRACatalog catalog = catalogOf({style("a"), style("b")});
    feature.dependencies.loraCatalogService.getCatalog = [catalog] { return catalog; };
    Store store = makeStore();
    store.send(G::LoadLoraCatalog{}, [](State& s) { s.isLoadingCatalog = true; });
    store.receive(G::LoraCatalogLoaded{catalog}, [&](State& s) {
        s.isLoadingCatalog = false;
        s.availableLoras = catalog.loras;
        s.loraCategories = catalog.categories;
    });
    // No change is expected: the lists already hold this catalogue, and no style is selected that
    // could have left it.
    store.receive(G::LoraCatalogUpdated{catalog});
}

TEST_F(GenerationStylesTest, FailedLoadShowsTheBuiltInStyles) {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    feature.dependencies.loraCatalogService.getCatalog = []() -> LoRACatalog {
        throw std::runtime_error("catalogue unavailable");
    };
    Store store = makeStore();
    store.send(G::LoadLoraCatalog{}, [](State& s) { s.isLoadingCatalog = true; });
    // A failed load is not reported to the user: the bundled styles fill the lists and no error
    // message is expected. Unlike after a successful load, no catalogue update follows.
    store.receive(G::LoraCatalogLoaded{kit::Failure{}}, [](State& s) {
        const LoRACatalog bundled = LoRACatalogService::bundledCatalog();
        s.isLoadingCatalog = false;
        s.availableLoras = bundled.loras;
        s.loraCategories = bundled.categories;
    });
}

TEST_F(GenerationStylesTest, CatalogueUpdateDropsOnlyASelectionThatLeftIt) {
    State initial;
    // The style's own strength, 0.8, differs from the strength in use, 0.6, and from the edited
    // entry's 0.3 below, so the state shows which of the three survived.
    initial.selectedLora = style("kept", 0.8f);
    initial.loraScale = 0.6f;

    // Still listed, though edited: the state keeps its own copy and its scale.
    LoRAEntry edited = style("kept", 0.3f);
    // Name and strength both change while the id stays, which shows that the selection is looked
    // up by id and not by comparing whole entries.
    edited.name = "Renamed";
    const LoRACatalog withId = catalogOf({style("other"), edited});
    Store keeping = makeStore(initial);
    keeping.send(G::LoraCatalogUpdated{withId}, [&](State& s) {
        s.availableLoras = withId.loras;
        s.loraCategories = withId.categories;
    });

    const LoRACatalog withoutId = catalogOf({style("other")});
    Store dropping = makeStore(initial);
    // With the id gone, the selection is emptied and the strength goes from 0.6 back to the
    // neutral 1.0, so the dropped style's strength does not pass to the next one.
    dropping.send(G::LoraCatalogUpdated{withoutId}, [&](State& s) {
        s.availableLoras = withoutId.loras;
        s.loraCategories = withoutId.categories;
        s.selectedLora.reset();
        s.loraScale = 1.0f;
    });
}

TEST_F(GenerationStylesTest, ChoiceAndStrength) {
    Store store = makeStore();
    // Choosing a style takes over its default strength, here 0.8.
    store.send(G::LoraSelected{style("a", 0.8f)}, [](State& s) {
        s.selectedLora = style("a", 0.8f);
        s.loraScale = 0.8f;
    });
    store.send(G::LoraSelected{std::nullopt}, [](State& s) { s.selectedLora.reset(); });  // scale stays
    // The strength is kept between 0 and 2: 2.5 becomes 2.0, -1 becomes 0.0, and 1.25 passes
    // unchanged.
    store.send(G::LoraScaleChanged{2.5f}, [](State& s) { s.loraScale = 2.0f; });
    store.send(G::LoraScaleChanged{-1.0f}, [](State& s) { s.loraScale = 0.0f; });
    store.send(G::LoraScaleChanged{1.25f}, [](State& s) { s.loraScale = 1.25f; });
    store.send(G::LoraSelected{style("b")}, [](State& s) {
        s.selectedLora = style("b");
        s.loraScale = 1.0f;
    });
    // Moves the strength away from 1.0 first; otherwise the reset by ClearLora would change
    // nothing and could not be seen. Choosing no style leaves the strength alone, clearing does
    // not.
    store.send(G::LoraScaleChanged{0.4f}, [](State& s) { s.loraScale = 0.4f; });
    store.send(G::ClearLora{}, [](State& s) {
        s.selectedLora.reset();
        s.loraScale = 1.0f;
    });
}

// A missing file starts two things: the state drops the selection at once, and an effect removes
// the entry from the catalogue and then asks for a reload, which refreshes the lists.
TEST_F(GenerationStylesTest, VanishedStyleFileIsDroppedWithAMessageAndRemoved) {
    std::vector<std::string> removed;
    const LoRACatalog after = catalogOf({style("other")});
    feature.dependencies.loraCatalogService.removeLoRA = [&removed](const std::string& id) {
        removed.push_back(id);
        // This empty catalogue must not reach the state: the lists are expected to come from the
        // reload that follows.
        return LoRACatalog{};
    };
    feature.dependencies.loraCatalogService.getCatalog = [after] { return after; };
    LoRAEntry gone = style("local-gone");
    // The name differs from the id so that the two uses can be told apart: the message quotes "Ink
    // Wash", while the removal is asked for by "local-gone".
    gone.name = "Ink Wash";
    State initial;
    initial.selectedLora = gone;
    initial.loraScale = 0.7f;
    initial.loraFileValidated = true;
    Store store = makeStore(initial);
    store.send(G::LocalLoRAFileMissing{gone}, [](State& s) {
        s.selectedLora.reset();
        s.loraScale = 1.0f;
        s.loraFileValidated = false;
        s.errorMessage = "Style 'Ink Wash' was removed from disk and has been removed from your styles.";
    });
    store.receive(G::LoadLoraCatalog{}, [](State& s) { s.isLoadingCatalog = true; });
    store.receive(G::LoraCatalogLoaded{after}, [&](State& s) {
        s.isLoadingCatalog = false;
        s.availableLoras = after.loras;
        s.loraCategories = after.categories;
    });
    // The selection was already cleared by the first action, so this update finds nothing to drop.
    store.receive(G::LoraCatalogUpdated{after});
    // The list is read after the reload has come back, by which time the removal has been asked
    // for, and exactly once.
    EXPECT_EQ(removed, std::vector<std::string>{"local-gone"});
}

TEST_F(GenerationStylesTest, ChosenFileOpensTheSheetWithTheProposedName) {
    // Nothing is read from this path, so the file need not exist.
    const fs::path file = "/styles/z_image_turbo_pixel_art.safetensors";
    feature.dependencies.styleFileOpenPanel.selectStyleFile = [file] { return std::optional(file); };
    // The real name generator is used: it drops the model prefix, turns the underscore into a
    // blank and capitalises the words, so "z_image_turbo_pixel_art" becomes "Pixel Art".
    feature.dependencies.localLoRAStorage.generateDisplayName = [](const std::string& baseName) {
        return LocalLoRAStorageService::generateDisplayName(baseName);
    };
    State initial;
    // An empty category and an old error are set on purpose. A new state already has "my-styles"
    // and no error, so without them the sheet's resetting of both would not show.
    initial.pendingStyleImportCategory = "";
    initial.styleImportError = "Please enter a name for the style";
    Store store = makeStore(initial);
    store.send(G::AddStyleFromFileTapped{});
    // Passing the chosen file on changes no state; the sheet opens only with the next action, once
    // a name has been proposed.
    store.receive(G::StyleFileSelected{file});
    store.receive(G::ShowStyleImportSheet{file, "Pixel Art"}, [&](State& s) {
        s.pendingStyleImportURL = file;
        s.pendingStyleImportName = "Pixel Art";
        s.pendingStyleImportCategory = "my-styles";
        s.isShowingStyleImportSheet = true;
        s.styleImportError.reset();
    });
}

TEST_F(GenerationStylesTest, CancelledPanelAndConfirmWithoutAFileDoNothing) {
    Store store = makeStore();  // the test panel answers nothing
    store.send(G::AddStyleFromFileTapped{});
    // Ends the store with no action received, so a cancelled panel must send nothing back.
    store.finish();
    Store confirming = makeStore();
    // Without a pending file the confirmation stops early: it neither starts an import nor sets an
    // error.
    confirming.send(G::StyleImportConfirmed{"Name", "my-styles"});
}

// One import confirmed from an open sheet, for each outcome of the import road.
TEST_F(GenerationStylesTest, ImportOutcomes) {
    const fs::path file = "/styles/ink.safetensors";
    const std::string hash(64, 'a');
    // Its strength of 0.6 differs from the initial one, so choosing the duplicate shows in the
    // strength as well. Its hash is the one the fake storage computes for every file.
    const LoRAEntry existing = [&] {
        LoRAEntry e = style("existing", 0.6f);
        e.fileHash = hash;
        return e;
    }();
    // The file name is the one the storage reports after copying, "ink-1.safetensors", not that of
    // the chosen file, "ink.safetensors".
    const LoRAEntry imported = LoRAEntry::local("local-" + kUUID, "Ink", "ink-1.safetensors", hash, std::nullopt,
                                                "artistic", 1.0f, std::nullopt);

    // Each case names the one client it changes, the state after the confirmation, the action that
    // comes back, and whether a style is stored and the catalogue reloaded.
    struct Case {
        const char* name;
        std::string typedName;
        // Runs after the common clients are set, so a case replaces only the client it is about.
        std::function<void(GenerationFeature::Dependencies&)> arrange;
        /// What the confirmation changes (beyond nothing).
        std::function<void(State&)> onConfirm;
        /// What comes back, and what it changes; absent when nothing is sent.
        std::optional<Action> reply;
        std::function<void(State&)> onReply;
        bool stored;
        bool reloads;
    };
    const auto closed = [](State& s) { s.isShowingStyleImportSheet = false; };
    // The category is left out because ending an import, with or without success, keeps it for the
    // next one.
    const auto cleared = [](State& s) {
        s.pendingStyleImportURL.reset();
        s.pendingStyleImportName.clear();
    };
    // The cases follow the order of the import: check the name, compute the hash, look for the
    // same content, copy the file, add the entry. A failure at one step keeps the later ones from
    // running. The blank name is the only case that leaves the sheet open, so that the user can
    // correct it.
    const std::vector<Case> cases = {
        {"blank name",
         " \t ",
         {},
         [](State& s) { s.styleImportError = "Please enter a name for the style"; },
         std::nullopt,
         {},
         false,
         false},
        {"hash fails", "Ink",
         [](auto& d) {
             // The message is built in three layers: the import's own prefix, the storage error's
             // text and the detail given here.
             d.localLoRAStorage.computeFileHash = [](const fs::path&) -> std::string {
                 throw LocalLoRAStorageError::hashComputationFailed("Permission denied");
             };
         },
         closed, G::StyleImportCompleted{kit::Failure{}},
         [&](State& s) {
             cleared(s);
             s.errorMessage = "Failed to import style: Failed to compute file hash: Permission denied";
         },
         false, false},
        {"not a style file", "Ink",
         [](auto& d) {
             d.localLoRAStorage.importFile = [](const fs::path&,
                                                const std::optional<std::string>&) -> LocalLoRAImportResult {
                 throw LocalLoRAStorageError::invalidFile("Only .safetensors files are supported");
             };
         },
         closed, G::StyleImportCompleted{kit::Failure{}},
         [&](State& s) {
             cleared(s);
             s.errorMessage = "Failed to import style: Invalid LoRA file: Only .safetensors files are supported";
         },
         false, false},
        {"same content already catalogued", "Ink",
         [&](auto& d) {
             // Answers only for the matching hash, so the case also checks that the computed hash
             // is what gets looked up.
             d.loraCatalogService.findLoRAByHash = [existing](const std::string& h) {
                 return h == existing.fileHash ? std::optional(existing) : std::nullopt;
             };
         },
         closed, G::DuplicateStyleFound{existing},
         [&](State& s) {
             cleared(s);
             s.selectedLora = existing;
             s.loraScale = 0.6f;
         },
         false, false},
        {"new style",
         "  Ink\t",
         {},
         closed,
         G::StyleImportCompleted{imported},
         [&](State& s) {
             cleared(s);
             s.selectedLora = imported;
             s.loraScale = 1.0f;
         },
         true,
         true},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationFeature::Dependencies& d = feature.dependencies;
        // Starts each case from fresh clients, so that one case's replacement does not leak into
        // the next. This also wipes the identifier set by the fixture, which is why it is set
        // again.
        d = GenerationFeature::Dependencies();
        d.uuid = [] { return kUUID; };
        d.localLoRAStorage.computeFileHash = [hash](const fs::path&) { return hash; };
        // Atomic, and the list below guarded by a mutex, because the effects that call these
        // clients may run on another thread.
        std::atomic<int> copies = 0;
        d.localLoRAStorage.importFile = [&copies](const fs::path&, const std::optional<std::string>& given) {
            ++copies;
            // Gives back the hash it was handed. If the import passed none, the hash would be
            // empty and the stored entry could not equal the expected one.
            return LocalLoRAImportResult{"ink-1.safetensors", "ink.safetensors", "Ink", given.value_or("")};
        };
        std::vector<LoRAEntry> added;
        std::mutex addedMutex;
        d.loraCatalogService.addLoRA = [&](const LoRAEntry& entry) {
            std::lock_guard lock(addedMutex);
            added.push_back(entry);
            return LoRACatalog{};
        };
        const LoRACatalog reloaded = catalogOf({style("a"), imported});
        d.loraCatalogService.getCatalog = [reloaded] { return reloaded; };
        // Calling an empty std::function throws, so cases without a change of their own are
        // skipped here.
        if (c.arrange) c.arrange(d);

        State initial;
        initial.isShowingStyleImportSheet = true;
        initial.pendingStyleImportURL = file;
        initial.pendingStyleImportName = "Ink";
        Store store = makeStore(initial);
        // The typed name travels in the action, not in the state: the state says "Ink" in every
        // case, yet the blank name is refused. "  Ink\t" is trimmed to "Ink" before it is stored.
        store.send(G::StyleImportConfirmed{c.typedName, "artistic"}, c.onConfirm);
        if (c.reply) store.receive(*c.reply, c.onReply);
        if (c.reloads) {
            store.receive(G::LoadLoraCatalog{}, [](State& s) { s.isLoadingCatalog = true; });
            store.receive(G::LoraCatalogLoaded{reloaded}, [&](State& s) {
                s.isLoadingCatalog = false;
                s.availableLoras = reloaded.loras;
                s.loraCategories = reloaded.categories;
            });
            store.receive(G::LoraCatalogUpdated{reloaded});
        }
        // Has to come before the checks below, which read the list without its lock and therefore
        // need the effects to be over.
        store.finish();
        EXPECT_EQ(added.size(), c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(added[0], imported);
            // "local-" has 6 characters and the identifier 36, together 42.
            EXPECT_EQ(added[0].id.size(), 42u);  // "local-" and a 36-character identifier
        }
        EXPECT_EQ(copies, c.stored ? 1 : 0);  // a duplicate is found before any copy
    }
}

TEST_F(GenerationStylesTest, SheetOffersTheLastCategoryAfterASaveAndMyStylesAfterDismissing) {
    // The test clients import any file under its own name with a stand-in hash.
    const fs::path file = "/s/a.safetensors";
    const LoRAEntry imported =
        LoRAEntry::local("local-" + kUUID, "A", "a.safetensors", LocalLoRAStorageServiceClient::dummyHash, std::nullopt,
                         "anime", 1.0f, std::nullopt);
    const LoRACatalog reloaded = catalogOf({imported});
    feature.dependencies.loraCatalogService.getCatalog = [reloaded] { return reloaded; };
    // The category is deliberately not mentioned: showing the sheet must keep whatever non-empty
    // category is there. The same expectation therefore serves before the choice of "anime", after
    // a save and after a dismissal.
    const auto showSheet = [&](Store& store) {
        store.send(G::ShowStyleImportSheet{file, "A"}, [&](State& s) {
            s.pendingStyleImportURL = file;
            s.pendingStyleImportName = "A";
            s.isShowingStyleImportSheet = true;
            s.styleImportError.reset();
        });
    };
    State initial;
    initial.styleImportError = "Please enter a name for the style";
    Store store = makeStore(initial);
    showSheet(store);
    // Plays the part of the sheet's category field, which writes to the state through a binding.
    store.send(kit::store::BindingAction<State>(&State::pendingStyleImportCategory, "anime"),
               [](State& s) { s.pendingStyleImportCategory = "anime"; });
    store.send(G::StyleImportConfirmed{"A", "anime"}, [](State& s) { s.isShowingStyleImportSheet = false; });
    // The category is absent from the changes, so "anime" outlives the save. The strength is
    // absent too, as the style's 1.0 is already in use.
    store.receive(G::StyleImportCompleted{imported}, [&](State& s) {
        s.pendingStyleImportURL.reset();
        s.pendingStyleImportName.clear();
        s.selectedLora = imported;
    });
    store.receive(G::LoadLoraCatalog{}, [](State& s) { s.isLoadingCatalog = true; });
    store.receive(G::LoraCatalogLoaded{reloaded}, [&](State& s) {
        s.isLoadingCatalog = false;
        s.availableLoras = reloaded.loras;
        s.loraCategories = reloaded.categories;
    });
    store.receive(G::LoraCatalogUpdated{reloaded});

    showSheet(store);  // still "anime"
    store.send(G::StyleImportConfirmed{" ", "anime"},
               [](State& s) { s.styleImportError = "Please enter a name for the style"; });
    // Dismissing keeps the sheet's message until it is shown again.
    store.send(G::StyleImportSheetDismissed{}, [](State& s) {
        // Dismissing clears the file and the name like a finished import, but it also puts the
        // category back, which a save does not.
        s.isShowingStyleImportSheet = false;
        s.pendingStyleImportURL.reset();
        s.pendingStyleImportName.clear();
        s.pendingStyleImportCategory = "my-styles";
    });
    // Also clears the message left by the blank name.
    showSheet(store);  // "my-styles" again
}

// The real catalogue and storage, each on a temporary folder.
struct RealStyleServices {
    // Declared first, so the folder exists before the services that are given paths in it and is
    // destroyed after them.
    testing::TempDir folder{"quorvane-styles"};
    LoRACatalogService catalog{folder / "support", kit::log::Logger("quorvane.lora-catalog")};
    LocalLoRAStorageService storage{folder / "loras", kit::log::Logger("quorvane.lora-storage")};

    // The clients keep a pointer to this object, so it must outlive every store whose effects call
    // them. Clients not set here keep their test versions.
    void wire(GenerationFeature::Dependencies& d) {
        d.loraCatalogService.getCatalog = [this] { return catalog.getCatalog(); };
        d.loraCatalogService.findLoRAByHash = [this](const std::string& hash) { return catalog.findLoRAByHash(hash); };
        d.loraCatalogService.addLoRA = [this](const LoRAEntry& entry) { return catalog.addLoRA(entry); };
        d.localLoRAStorage.computeFileHash = [this](const fs::path& at) { return storage.computeFileHash(at); };
        d.localLoRAStorage.importFile = [this](const fs::path& from, const std::optional<std::string>& hash) {
            return storage.importFile(from, hash);
        };
    }
};

TEST_F(GenerationStylesTest, ImportWithTheRealServicesAppendsTheStyleAndAddsItsCategory) {
    RealStyleServices services;
    // A catalogue with one style and no "my-styles" category.
    testing::writeText(services.folder / "support" / "lora-catalog.json", catalogOf({style("hub")}).encode());
    // Must come before makeStore, so that the store's reducer works with the real services.
    services.wire(feature.dependencies);
    const fs::path source = services.folder / "downloads" / "ink_wash.safetensors";
    // A real safetensors file with one small pair of matrices, since the real storage is given
    // this file to hash and import.
    testing::writeSafeTensors(source, {{"layers.0.lora_A.weight", mlx::core::ones({2, 4})},
                                       {"layers.0.lora_B.weight", mlx::core::ones({4, 2})}});

    auto confirm = [&](Store& store, const std::string& name) {
        store.send(G::ShowStyleImportSheet{source, "Ink Wash"}, [&](State& s) {
            s.pendingStyleImportURL = source;
            s.pendingStyleImportName = "Ink Wash";
            s.isShowingStyleImportSheet = true;
        });
        store.send(G::StyleImportConfirmed{name, "my-styles"}, [](State& s) { s.isShowingStyleImportSheet = false; });
    };

    Store store = makeStore();
    // The blanks around the name are there to be trimmed; the stored entry is expected as "Ink
    // Wash".
    confirm(store, " Ink Wash ");
    // The source can still be read after the confirmation because the import copies it and does
    // not move it.
    const std::string hash = services.storage.computeFileHash(source);
    const LoRAEntry imported = LoRAEntry::local("local-" + kUUID, "Ink Wash", "ink_wash.safetensors", hash,
                                                std::nullopt, "my-styles", 1.0f, std::nullopt);
    store.receive(G::StyleImportCompleted{imported}, [&](State& s) {
        s.pendingStyleImportURL.reset();
        s.pendingStyleImportName.clear();
        s.selectedLora = imported;
    });
    store.receive(G::LoadLoraCatalog{}, [](State& s) { s.isLoadingCatalog = true; });
    // Read only now, after the import has reported its end, so that the new style is in it. A
    // catalogue read before the confirmation would hold "hub" alone.
    const LoRACatalog reloaded = services.catalog.getCatalog();
    store.receive(G::LoraCatalogLoaded{reloaded}, [&](State& s) {
        s.isLoadingCatalog = false;
        s.availableLoras = reloaded.loras;
        s.loraCategories = reloaded.categories;
    });
    store.receive(G::LoraCatalogUpdated{reloaded});

    // Stops the test on a wrong size, as back() on an empty list is undefined.
    ASSERT_EQ(reloaded.loras.size(), 2u);
    EXPECT_EQ(reloaded.loras.back(), imported);
    // The file written above listed only "artistic", so this category and its title were added
    // along with the style.
    EXPECT_NE(std::find(reloaded.categories.begin(), reloaded.categories.end(), LoRACategory{"my-styles", "My Styles"}),
              reloaded.categories.end());
    EXPECT_TRUE(fs::exists(services.folder / "loras" / "ink_wash.safetensors"));

    // The same content again, under another name: the stored style is chosen, nothing copied.
    const fs::path copy = services.folder / "downloads" / "ink_again.safetensors";
    // Same bytes under another name give the same hash, and the hash is what the search for
    // duplicates goes by.
    fs::copy_file(source, copy);
    store.send(G::ShowStyleImportSheet{copy, "Ink Again"}, [&](State& s) {
        s.pendingStyleImportURL = copy;
        s.pendingStyleImportName = "Ink Again";
        s.isShowingStyleImportSheet = true;
    });
    store.send(G::StyleImportConfirmed{"Ink Again", "my-styles"},
               [](State& s) { s.isShowingStyleImportSheet = false; });
    // The selection is not among the changes, because the style found is the one already selected
    // since the first import.
    store.receive(G::DuplicateStyleFound{imported}, [](State& s) {
        s.pendingStyleImportURL.reset();
        s.pendingStyleImportName.clear();
    });
    store.finish();
    // One file and two entries, "hub" and the import, as before: the second confirmation stored
    // nothing.
    EXPECT_EQ(services.storage.listFiles(), std::vector<std::string>{"ink_wash.safetensors"});
    EXPECT_EQ(services.catalog.getCatalog().loras.size(), 2u);
}

}  // namespace
}  // namespace quorvane
