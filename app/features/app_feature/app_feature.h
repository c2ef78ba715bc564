#pragma once
// The root feature: which panel is shown, the three panel states, the onboarding
// sheet, and the rules that make the panels work together.
//
// Every action goes through four steps, in this order: the generation, gallery or
// settings feature handles its own wrapped actions on its own part of the state
// (its effects come back wrapped in the same case); then the root rules run on the
// whole state for every action. The rules therefore always see a panel's state as
// that panel left it.
//
// The two stored values the rules write ("hasCompletedOnboarding", "defaultModel")
// are written by the reducer itself, on the main thread, in action order, like the
// settings' own writes: a write from an effect could land after a later one and
// leave an older model stored.

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "app/dependencies/lora_catalog_service_client.h"
#include "app/dependencies/user_defaults_client.h"
#include "app/features/gallery/gallery_feature.h"
#include "app/features/generation/generation_feature.h"
#include "app/features/settings/settings_feature.h"
#include "core/models/model_variant.h"
#include "kit/store/effect.h"

namespace quorvane {

struct AppFeature {
    struct State {
        /// The panels of the sidebar, in its order. The raw value is the sidebar's
        /// label and the panel's identity.
        class Panel {
        public:
            enum Case { generation, gallery, settings };

            constexpr Panel(Case value) : value_(value) {}
            constexpr operator Case() const { return value_; }

            static const std::array<Panel, 3> allCases;
            /// Exact, case-sensitive match of a raw value; nothing for any other text.
            static std::optional<Panel> fromRawValue(std::string_view rawValue);
            /// "Generation", "Gallery", "Settings".
            std::string rawValue() const;
            std::string id() const { return rawValue(); }

        private:
            Case value_;
        };

        /// The panel shown in the main window's detail area.
        Panel selectedPanel = Panel::generation;
        GenerationFeature::State generation{};
        /// Page 0, nothing loaded, 20 per page, newest first, grid.
        GalleryFeature::State gallery{};
        SettingsFeature::State settings{};
        /// The onboarding sheet is up.
        bool showOnboarding = false;

        bool operator==(const State&) const = default;
    };
    using Panel = State::Panel;

    // Actions: the root's own, and one case per panel wrapping that panel's actions.

    struct PanelSelected {
        Panel panel;
        bool operator==(const PanelSelected&) const = default;
    };
    struct Generation {
        // Wrapping goes through a constructor, not aggregate initialisation:
        // an aggregate of a nested action variant built from a literal child
        // action makes GCC's overload checks explode (minutes, gigabytes).
        Generation(GenerationFeature::Action child) : action(std::move(child)) {}
        GenerationFeature::Action action;
        bool operator==(const Generation&) const = default;
    };
    struct Gallery {
        // Wrapping goes through a constructor, not aggregate initialisation:
        // an aggregate of a nested action variant built from a literal child
        // action makes GCC's overload checks explode (minutes, gigabytes).
        Gallery(GalleryFeature::Action child) : action(std::move(child)) {}
        GalleryFeature::Action action;
        bool operator==(const Gallery&) const = default;
    };
    struct Settings {
        // Wrapping goes through a constructor, not aggregate initialisation:
        // an aggregate of a nested action variant built from a literal child
        // action makes GCC's overload checks explode (minutes, gigabytes).
        Settings(SettingsFeature::Action child) : action(std::move(child)) {}
        SettingsFeature::Action action;
        bool operator==(const Settings&) const = default;
    };
    /// The onboarding sheet went away: with the model chosen on its last page, or
    /// with none when it was closed another way.
    struct DismissOnboarding {
        std::optional<ModelVariant> selectedModel;
        bool operator==(const DismissOnboarding&) const = default;
    };
    struct ShowOnboarding {
        bool operator==(const ShowOnboarding&) const = default;
    };
    /// Shows the onboarding unless it was completed at an earlier launch.
    struct CheckFirstLaunch {
        bool operator==(const CheckFirstLaunch&) const = default;
    };

    using Action =
        std::variant<PanelSelected, Generation, Gallery, Settings, DismissOnboarding, ShowOnboarding, CheckFirstLaunch>;

    /// What the rules reach. Members hold test values unless set.
    struct Dependencies {
        UserDefaultsClient userDefaults = UserDefaultsClient::test();
        LoRACatalogServiceClient loraCatalogService = LoRACatalogServiceClient::test();
    };
    Dependencies dependencies;

    // The panel features, each with its own dependencies.
    GenerationFeature generation{};
    GalleryFeature gallery{};
    SettingsFeature settings{};

    /// The application's root feature: live clients everywhere.
    static AppFeature live();

    kit::store::Effect<Action> reduce(State& state, const Action& action) const;

private:
    struct Rules;
};

std::ostream& operator<<(std::ostream& os, AppFeature::Panel panel);
/// One field per line; the panel states' lines are prefixed with their field's name.
std::ostream& operator<<(std::ostream& os, const AppFeature::State& state);

std::ostream& operator<<(std::ostream& os, const AppFeature::PanelSelected& action);
std::ostream& operator<<(std::ostream& os, const AppFeature::Generation& action);
std::ostream& operator<<(std::ostream& os, const AppFeature::Gallery& action);
std::ostream& operator<<(std::ostream& os, const AppFeature::Settings& action);
std::ostream& operator<<(std::ostream& os, const AppFeature::DismissOnboarding& action);

}  // namespace quorvane
