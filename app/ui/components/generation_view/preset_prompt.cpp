/*
 * Holds a fixed table of example prompts and answers two queries by walking it: the sorted
 * distinct category names, and copies of the entries in one category. Both queries go through the
 * argument-free presets(), so they read the same table and the ids stay the same for the whole
 * run. The examples menu uses them together, asking for the categories first and then for the
 * entries of each one.
 */
#include "app/ui/components/generation_view/preset_prompt.h"

#include <algorithm>
#include <set>

#include <QString>

#include "core/utils/text_equality.h"
#include "core/utils/uuid.h"

namespace quorvane {

namespace {

// Makes a fresh id per call, so building the table a second time would give the same examples
// different ids. The pointers must not be null, because they become std::string members.
PresetPrompt entry(const char* category, const char* title, const char* prompt) {
    return PresetPrompt{newUUIDString(), category, title, prompt};
}

// Row order matters within a category, since presets(category) keeps it; the order of the
// categories themselves does not, because categories() sorts them. A row with a new category
// string is enough to create a new submenu. Adjacent literals are joined without a separator, so a
// prompt split over lines needs its space before the closing quote.
std::vector<PresetPrompt> makeTable() {
    return {
        entry("Nature", "Sunset Mountains",
              "A breathtaking mountain landscape at sunset, golden hour lighting, snow-capped peaks reflecting warm "
              "orange and purple hues, a serene alpine lake in the foreground, photorealistic, 8k, highly detailed"),
        entry("Nature", "Enchanted Forest",
              "A magical enchanted forest with glowing mushrooms, fireflies, rays of sunlight filtering through "
              "ancient trees, mystical atmosphere, fantasy art style, vibrant colors"),
        entry("Nature", "Ocean Waves",
              "Powerful ocean waves crashing against rocky cliffs at golden hour, dramatic sky, sea spray catching "
              "the light, cinematic composition, ultra detailed photography"),
        entry("Animals", "Majestic Lion",
              "A majestic lion with a flowing mane, portrait style, dramatic lighting, savanna background at dusk, "
              "National Geographic style photography, sharp focus, highly detailed fur"),
        entry("Animals", "Cute Cat",
              "An adorable fluffy cat with big expressive eyes, sitting on a windowsill, soft natural lighting, cozy "
              "atmosphere, bokeh background, professional pet photography"),
        entry("Animals", "Colorful Bird",
              "A vibrant tropical bird with iridescent feathers perched on a flowering branch, rainforest background, "
              "macro photography style, incredible detail, vivid colors"),
        entry("Fantasy", "Dragon Castle",
              "An epic dragon flying over a medieval castle on a cliff, stormy sky with lightning, dramatic fantasy "
              "art, detailed scales, volumetric lighting, cinematic composition"),
        entry("Fantasy", "Space Station",
              "A futuristic space station orbiting a ringed planet, Earth visible in the distance, detailed sci-fi "
              "architecture, stars and nebula in background, photorealistic CGI render"),
        entry("Fantasy", "Wizard Study",
              "An ancient wizard's study filled with magical artifacts, floating books, glowing potions, mystical "
              "orbs, candlelight atmosphere, intricate details, fantasy concept art"),
        entry("Art", "Oil Painting Portrait",
              "A classical oil painting portrait in the style of Orvessan, dramatic chiaroscuro lighting, rich warm "
              "colors, visible brushstrokes, museum quality fine art"),
        entry("Art", "Anime Character",
              "Beautiful anime character with flowing hair, cherry blossom petals floating around, soft pastel "
              "colors, detailed eyes, Studio Ghibli inspired style, dreamy atmosphere"),
        entry("Art", "Watercolor Landscape",
              "A delicate watercolor painting of a Japanese garden with cherry blossoms, koi pond, traditional "
              "bridge, soft washes of pink and green, artistic brushwork"),
        entry("Urban", "Cyberpunk City",
              "A neon-lit cyberpunk cityscape at night, flying cars, holographic advertisements, rain-slicked streets "
              "reflecting colorful lights, Blade Runner inspired, cinematic"),
        entry("Urban", "Cozy Coffee Shop",
              "Interior of a cozy artisan coffee shop, warm lighting, exposed brick walls, vintage decor, steam "
              "rising from cups, plants by the window, hygge atmosphere"),
        entry("Food", "Gourmet Dish",
              "An elegant gourmet dish beautifully plated, professional food photography, shallow depth of field, "
              "soft studio lighting, michelin star quality presentation"),
    };
}

/// The text in canonical (NFC) form as UTF-8, whose byte order is code-point order.
std::string canonical(const std::string& text) {
    // An "é" stored as one code point and one stored as "e" plus a combining accent both come out
    // as the same two bytes, so they sort alike.
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).toStdString();
}

}  // namespace

const std::vector<PresetPrompt>& PresetPrompt::presets() {
    // A function-local static is initialised once, on the first call, even if several threads
    // arrive together. The returned reference therefore stays valid after the call.
    static const std::vector<PresetPrompt> table = makeTable();
    return table;
}

std::vector<std::string> PresetPrompt::categories() {
    std::set<std::string> distinct;
    // The set drops repeats: the 15 rows leave six names, which come out as Animals, Art, Fantasy,
    // Food, Nature, Urban.
    for (const PresetPrompt& preset : presets()) distinct.insert(preset.category);
    std::vector<std::string> sorted(distinct.begin(), distinct.end());
    // The set is already in raw byte order; this pass orders by the canonical form instead. Being
    // stable, it leaves names with equal canonical forms in their byte order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return canonical(a) < canonical(b); });
    return sorted;
}

std::vector<PresetPrompt> PresetPrompt::presets(std::string_view category) {
    std::vector<PresetPrompt> matching;
    for (const PresetPrompt& preset : presets()) {
        // Matches are copied, so the caller owns the result. "Art" gives three entries, and a
        // category that matches nothing gives an empty vector.
        if (textEquals(preset.category, category)) matching.push_back(preset);
    }
    return matching;
}

}  // namespace quorvane
