/*
 * Rewrites adapter layer names into transformer parameter paths by a fixed series of string steps:
 * strip one prefix, split an underscore-only name into dotted parts, rename the block, rename the
 * component, then add a suffix. The order matters, because each step expects the form the one
 * before it leaves. The rename tables also supply the words that the splitting step must keep
 * whole. A name that matches nothing still comes out as a path, so isValidTarget is the separate
 * test of whether a path is a known target.
 */
#include "engine/lora/lora_key_mapper.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "kit/base/text.h"

namespace zimage::LoRAKeyMapper {

namespace {

/// A whole decimal integer, optionally signed, within the 64-bit range.
bool isInteger(const std::string& part) {
    if (part.empty()) return false;
    const char* begin = part.data();
    const char* end = part.data() + part.size();
    // One optional sign: from_chars takes a leading "-" itself, so after a
    // "+" a second sign must be refused here ("+-5" is not an integer).
    if (*begin == '+') {
        ++begin;
        if (begin == end || *begin == '-') return false;
    }
    long long value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Both tests are needed: ec catches overflow and text without digits, and ptr == end refuses
    // trailing characters, as in "12a".
    return ec == std::errc() && ptr == end;
}

// Splits at underscores, then rejoins with dots, except where neighbouring pieces form a known
// table key. "transformer_blocks_0_ff_net_0_proj" becomes "transformer_blocks.0.ff_net_0_proj",
// ready for both rename steps.
std::string convertUnderscoreToDot(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t underscore = name.find('_', start);
        auto piece = name.substr(start, underscore == std::string::npos ? std::string::npos : underscore - start);
        // Empty pieces are dropped, so doubled, leading or trailing underscores leave no empty
        // path segments.
        if (!piece.empty()) parts.push_back(piece);
        if (underscore == std::string::npos) break;
        start = underscore + 1;
    }
    std::string result;
    auto emit = [&](const std::string& segment) {
        if (!result.empty()) result += '.';
        result += segment;
    };
    size_t i = 0;
    while (i < parts.size()) {
        if (isInteger(parts[i])) {
            emit(parts[i]);
            ++i;
            continue;
        }
        size_t taken = 0;
        // Tries the longest window first, four pieces being the length of "ff_net_0_proj", the
        // longest underscored key. A longer key added to the tables would need a higher limit.
        for (size_t n = std::min<size_t>(4, parts.size() - i); n >= 1; --n) {
            std::string window = parts[i];
            for (size_t k = 1; k < n; ++k) window += "_" + parts[i + k];
            if (allMappingKeys().count(window)) {
                emit(window);
                taken = n;
                break;
            }
        }
        if (taken == 0) {
            emit(parts[i]);
            taken = 1;
        }
        i += taken;
    }
    return result;
}

const std::vector<std::string> prefixes = {"base_model.model.", "diffusion_model.", "lora_unet_", "lora_te_",
                                           "transformer.",      "text_encoder.",    "model."};

}  // namespace

const std::vector<std::pair<std::string, std::string>>& componentMappings() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"attn.to_q", "attention.to_q"},        {"attn.to_k", "attention.to_k"},
        {"attn.to_v", "attention.to_v"},        {"attn.to_out.0", "attention.to_out.0"},
        {"attn1.to_q", "attention.to_q"},       {"attn1.to_k", "attention.to_k"},
        {"attn1.to_v", "attention.to_v"},       {"attn1.to_out.0", "attention.to_out.0"},
        {"self_attn.q_proj", "attention.to_q"}, {"self_attn.k_proj", "attention.to_k"},
        {"self_attn.v_proj", "attention.to_v"}, {"self_attn.o_proj", "attention.to_out.0"},
        {"ff.net.0.proj", "feed_forward.w1"},   {"ff.net.2", "feed_forward.w2"},
        {"ff_net_0_proj", "feed_forward.w1"},   {"ff_net_2", "feed_forward.w2"},
        {"mlp.gate_proj", "feed_forward.w1"},   {"mlp.up_proj", "feed_forward.w3"},
        {"mlp.down_proj", "feed_forward.w2"},
    };
    return table;
}

// The two refiner rows map to themselves, yet they matter: as keys they keep "noise_refiner" and
// "context_refiner" in one piece when underscores are split.
const std::vector<std::pair<std::string, std::string>>& blockMappings() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"transformer_blocks", "layers"},   {"single_transformer_blocks", "layers"},
        {"down_blocks", "layers"},          {"up_blocks", "layers"},
        {"noise_refiner", "noise_refiner"}, {"context_refiner", "context_refiner"},
    };
    return table;
}

const std::set<std::string>& allMappingKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> out;
        for (const auto& [from, to] : componentMappings()) out.insert(from);
        for (const auto& [from, to] : blockMappings()) out.insert(from);
        return out;
    }();
    return keys;
}

std::string mapToZImageKey(const std::string& input) {
    std::string name = input;
    for (const auto& prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0) {
            name = name.substr(prefix.size());
            // At most one prefix is removed, the first in list order that fits. This comes before
            // the dot test below, since the dot in a prefix such as "diffusion_model." would
            // otherwise keep the rest from being split.
            break;
        }
    }
    // A name that already has dots keeps its underscores, so "transformer_blocks.0.attn.to_q"
    // passes through unsplit.
    if (name.find('_') != std::string::npos && name.find('.') == std::string::npos) name = convertUnderscoreToDot(name);

    // Longer names go first because "single_transformer_blocks." contains "transformer_blocks.";
    // the shorter one first would leave "single_layers.".
    static const auto blocksLongestFirst = [] {
        auto table = blockMappings();
        std::stable_sort(table.begin(), table.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        return table;
    }();
    for (const auto& [from, to] : blocksLongestFirst) name = kit::replaceAll(name, from + ".", to + ".");

    // The first row that matches ends the search, so one component is renamed per name. A match
    // may close the name, or stand between dots as in "layers.0.attn.to_q.weight", which becomes
    // "layers.0.attention.to_q.weight".
    for (const auto& [from, to] : componentMappings()) {
        if (name.ends_with(from)) {
            name = name.substr(0, name.size() - from.size()) + to;
            break;
        }
        if (name.find("." + from + ".") != std::string::npos) {
            name = kit::replaceAll(name, "." + from + ".", "." + to + ".");
            break;
        }
    }
    if (name.ends_with(".weight") || name.ends_with(".bias")) return name;
    return name + ".weight";
}

const std::vector<std::string>& supportedTargetPaths() {
    static const std::vector<std::string> paths = [] {
        const std::vector<std::pair<std::string, int>> families = {
            {"layers", 30}, {"noise_refiner", 2}, {"context_refiner", 2}};
        const std::vector<std::string> targets = {".attention.to_q.weight",  ".attention.to_k.weight",
                                                  ".attention.to_v.weight",  ".attention.to_out.0.weight",
                                                  ".feed_forward.w1.weight", ".feed_forward.w2.weight",
                                                  ".feed_forward.w3.weight"};
        std::vector<std::string> out;
        // 30 + 2 + 2 blocks with 7 targets each give the 238 paths; block numbers start at 0, so
        // the last main layer is "layers.29".
        for (const auto& [family, count] : families)
            for (int i = 0; i < count; ++i)
                for (const auto& target : targets) out.push_back(family + "." + std::to_string(i) + target);
        return out;
    }();
    return paths;
}

bool isValidTarget(const std::string& path) {
    static const std::unordered_set<std::string> valid(supportedTargetPaths().begin(), supportedTargetPaths().end());
    // A ".bias" path also gets ".weight" appended and so is never a valid target.
    return valid.count(path.ends_with(".weight") ? path : path + ".weight") > 0;
}

}  // namespace zimage::LoRAKeyMapper
