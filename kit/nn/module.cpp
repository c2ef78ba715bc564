/*
 * Walks a tree of modules through the slots each one registered: parameter slots point at member
 * arrays, and child slots hold a pair of callbacks that list or replace children. Reading collects
 * arrays or modules recursively under dotted paths, while writing first gathers the slot pointers
 * by path and then assigns through them. Children are listed afresh on each walk, so a replaced
 * module or a grown list shows up without registering again.
 */
#include "kit/nn/module.h"

#include "kit/nn/shape_text.h"

#include <set>

namespace kit::nn {

namespace {
// An empty side adds no dot, so a single child, whose sub-key is empty, gets just its key: "attn"
// with "" gives "attn", while "blocks" with "0" gives "blocks.0".
std::string join(const std::string& prefix, const std::string& key) {
    if (prefix.empty()) return key;
    if (key.empty()) return prefix;
    return prefix + "." + key;
}
}  // namespace

mx::array zerosView(const mx::array& like) { return mx::broadcast_to(mx::zeros({}, like.dtype()), like.shape()); }

void Module::registerParameter(const std::string& key, mx::array& slot) {
    parameterSlots_.push_back({key, &slot, nullptr});
}

void Module::registerParameter(const std::string& key, std::optional<mx::array>& slot) {
    parameterSlots_.push_back({key, nullptr, &slot});
}

void Module::addChildSlot(const std::string& key, std::function<NamedModules()> list,
                          std::function<bool(const std::string&, Ptr)> replace) {
    childSlots_.push_back({key, std::move(list), std::move(replace)});
}

void Module::collectParameters(const std::string& prefix, NamedParameters& out) const {
    for (const auto& p : parameterSlots_) {
        // Exactly one of the two pointers is set per slot. An optional parameter without a value
        // is left out here, though collectSlots still reports it.
        if (p.required)
            out.emplace_back(join(prefix, p.key), *p.required);
        else if (p.optional && p.optional->has_value())
            out.emplace_back(join(prefix, p.key), **p.optional);
    }
    for (const auto& c : childSlots_)
        for (const auto& [sub, child] : c.list())
            if (child) child->collectParameters(join(prefix, join(c.key, sub)), out);
}

void Module::collectModules(const std::string& prefix, NamedModules& out) const {
    for (const auto& c : childSlots_)
        for (const auto& [sub, child] : c.list()) {
            if (!child) continue;
            auto path = join(prefix, join(c.key, sub));
            // The parent goes in before the recursion, which gives the parents-first order; its
            // full path then becomes the prefix for everything below it.
            out.emplace_back(path, child);
            child->collectModules(path, out);
        }
}

// Unlike collectParameters, this includes optional slots that are empty, so an update can fill
// them. The copied slots point into the modules' members, so the map must not outlive the tree or
// be kept across a replacement.
void Module::collectSlots(const std::string& prefix, std::map<std::string, ParameterSlot>& out) {
    for (auto& p : parameterSlots_) out[join(prefix, p.key)] = p;
    for (const auto& c : childSlots_)
        for (const auto& [sub, child] : c.list())
            if (child) child->collectSlots(join(prefix, join(c.key, sub)), out);
}

Module::NamedParameters Module::parameters() const {
    NamedParameters out;
    collectParameters("", out);
    return out;
}

std::map<std::string, mx::array> Module::parameterMap() const {
    std::map<std::string, mx::array> out;
    for (auto& [k, v] : parameters()) out.emplace(k, v);
    return out;
}

ParameterTree Module::parameterTree() const { return unflatten(parameters()); }

Module::NamedModules Module::modules() const {
    NamedModules out;
    collectModules("", out);
    return out;
}

Module::NamedModules Module::leafModules() const {
    NamedModules out;
    // A module whose child slots are all empty counts as a leaf too, because children() skips null
    // pointers.
    for (auto& [path, m] : modules())
        if (m->children().empty()) out.emplace_back(path, m);
    return out;
}

Module::NamedModules Module::children() const {
    NamedModules out;
    for (const auto& c : childSlots_)
        for (const auto& [sub, child] : c.list())
            if (child) out.emplace_back(join(c.key, sub), child);
    return out;
}

Module::Ptr Module::moduleAt(const std::string& path) const {
    if (path.empty()) return nullptr;
    // Builds the whole list on each call and compares full paths, so many lookups are cheaper over
    // one modules() result.
    for (auto& [p, m] : modules())
        if (p == path) return m;
    return nullptr;
}

// Works in two passes over the same slot map: the first only checks and may throw, the second only
// assigns. Any new check belongs before the assigning loop, or a failure would leave the tree half
// updated.
void Module::update(const NamedParameters& flat, UpdateCheck checks) {
    std::map<std::string, ParameterSlot> slots;
    collectSlots("", slots);

    // Check everything first, so a failing update changes nothing.
    std::set<std::string> given;
    for (const auto& [path, value] : flat) {
        auto it = slots.find(path);
        if (it == slots.end()) {
            if (has(checks, UpdateCheck::noUnusedKeys)) throw UpdateError("no parameter at '" + path + "'");
            continue;
        }
        given.insert(path);
        if (has(checks, UpdateCheck::shapes)) {
            const auto& slot = it->second;
            // An empty optional has no current shape, so a tensor of any shape is accepted for it.
            // Only shapes are compared, not dtypes.
            const mx::array* current = slot.required                                   ? slot.required
                                       : (slot.optional && slot.optional->has_value()) ? &**slot.optional
                                                                                       : nullptr;
            if (current && current->shape() != value.shape())
                throw UpdateError("shape mismatch at '" + path + "': expected " + shapeText(current->shape()) +
                                  ", got " + shapeText(value.shape()));
        }
    }
    // Optional parameters are exempt, even those holding a value; a layer without a bias tensor in
    // the input still passes.
    if (has(checks, UpdateCheck::allParametersSet))
        for (const auto& [path, slot] : slots)
            if (slot.required && !given.count(path)) throw UpdateError("no tensor for '" + path + "'");

    // Entries are assigned in order, so if a path occurs twice the last tensor stays.
    for (const auto& [path, value] : flat) {
        auto it = slots.find(path);
        if (it == slots.end()) continue;
        if (it->second.required)
            *it->second.required = value;
        else
            *it->second.optional = value;
    }
}

void Module::update(const std::map<std::string, mx::array>& flat, UpdateCheck checks) {
    update(NamedParameters(flat.begin(), flat.end()), checks);
}

void Module::update(const ParameterTree& tree, UpdateCheck checks) { update(flatten(tree), checks); }

void Module::resetParametersToZeroViews() {
    std::map<std::string, ParameterSlot> slots;
    collectSlots("", slots);
    // An empty optional stays empty, so the set of listed parameters is the same afterwards.
    for (auto& [path, slot] : slots) {
        if (slot.required)
            *slot.required = zerosView(*slot.required);
        else if (slot.optional->has_value())
            *slot.optional = zerosView(**slot.optional);
    }
}

// Replacements are applied one by one, so a later path is resolved in the tree the earlier ones
// left, and those stay in place if a later one throws. For "blocks.0.attn", the list slot "blocks"
// refuses "0.attn" as an index, the search descends into "blocks.0" with "attn" left over, and the
// slot "attn" there takes the module.
void Module::replaceModules(const NamedModules& replacements) {
    for (const auto& [path, module] : replacements) {
        // Find the owner of the slot: the longest prefix that is a module, then a child slot key.
        Module* owner = this;
        std::string rest = path;
        bool placed = false;
        while (!placed) {
            for (auto& c : owner->childSlots_) {
                if (rest == c.key) {
                    // The empty sub-key addresses a single child itself; a list refuses it, since
                    // it is no index. A null module empties the slot, and a wrong type throws from
                    // the callback.
                    placed = c.replace("", module);
                } else if (rest.rfind(c.key + ".", 0) == 0) {
                    auto sub = rest.substr(c.key.size() + 1);
                    placed = c.replace(sub, module);
                }
                if (placed) break;
            }
            if (placed) break;
            // Descend one child and try again below it.
            Module* next = nullptr;
            for (auto& [childPath, child] : owner->children()) {
                // The trailing dot keeps "blocks.1" from matching "blocks.10.attn".
                if (rest.rfind(childPath + ".", 0) == 0) {
                    // The raw pointer outlives the temporary list because the owner's slot still
                    // shares the child, and nothing is replaced between here and its use.
                    next = child.get();
                    rest = rest.substr(childPath.size() + 1);
                    break;
                }
            }
            if (!next) throw UpdateError("no module slot at '" + path + "'");
            owner = next;
        }
    }
}

}  // namespace kit::nn
