/*
 * Converts between a nested tree of arrays and a flat list of dotted paths. Flattening recurses
 * depth first and extends the path at each level. Unflattening builds dictionaries alone while it
 * walks the paths and turns levels into lists in one pass at the end, because a level's kind is
 * known only once all its keys are in.
 */
#include "kit/nn/parameter_tree.h"

#include <stdexcept>

namespace kit::nn {

namespace {

void flattenInto(const ParameterTree& tree, const std::string& prefix,
                 std::vector<std::pair<std::string, mlx::core::array>>& out) {
    auto join = [&](const std::string& key) { return prefix.empty() ? key : prefix + "." + key; };
    switch (tree.kind) {
        case ParameterTree::Kind::leaf:
            if (tree.value) out.emplace_back(prefix, *tree.value);
            break;
        case ParameterTree::Kind::dictionary:
            for (const auto& [key, child] : tree.dictionary) flattenInto(child, join(key), out);
            break;
        case ParameterTree::Kind::list:
            for (size_t i = 0; i < tree.list.size(); ++i) flattenInto(tree.list[i], join(std::to_string(i)), out);
            break;
    }
}

bool isIndex(const std::string& key) {
    // Nine digits at most keep std::stoul within range.
    if (key.empty() || key.size() > 9) return false;
    for (char c : key)
        if (c < '0' || c > '9') return false;
    return true;
}

/// Turns dictionary levels whose keys are all 0..n-1 into lists.
void settleLists(ParameterTree& tree) {
    if (tree.kind != ParameterTree::Kind::dictionary) return;
    // Children are settled first, so they are finished before being moved, and also when this
    // level stays a dictionary.
    for (auto& [key, child] : tree.dictionary) settleLists(child);
    if (tree.dictionary.empty()) return;
    size_t n = tree.dictionary.size();
    std::vector<ParameterTree*> ordered(n, nullptr);
    for (auto& [key, child] : tree.dictionary) {
        if (!isIndex(key)) return;
        size_t index = std::stoul(key);
        // With n keys, each below n and none taken twice, no slot stays null. Keys 0, 1 and 3 stop
        // here (3 >= 3) and the level stays a dictionary. Slots are needed because the map sorts
        // "10" before "2".
        if (index >= n || ordered[index]) return;
        ordered[index] = &child;
    }
    std::vector<ParameterTree> list;
    list.reserve(n);
    for (auto* child : ordered) list.push_back(std::move(*child));
    tree.dictionary.clear();
    tree.list = std::move(list);
    tree.kind = ParameterTree::Kind::list;
}

}  // namespace

std::vector<std::pair<std::string, mlx::core::array>> flatten(const ParameterTree& tree) {
    std::vector<std::pair<std::string, mlx::core::array>> out;
    flattenInto(tree, "", out);
    return out;
}

ParameterTree unflatten(const std::vector<std::pair<std::string, mlx::core::array>>& flat) {
    ParameterTree root;
    for (const auto& [path, value] : flat) {
        ParameterTree* node = &root;
        size_t start = 0;
        while (true) {
            size_t dot = path.find('.', start);
            std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (node->kind != ParameterTree::Kind::dictionary)
                throw std::invalid_argument("unflatten: '" + path + "' goes through a leaf");
            node = &node->dictionary[key];
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // A new node is an empty dictionary. After "a.b", the path "a" finds a filled one; a
        // second "a" finds a leaf.
        if (node->kind != ParameterTree::Kind::dictionary || !node->dictionary.empty())
            throw std::invalid_argument("unflatten: '" + path + "' is both a leaf and a branch");
        *node = ParameterTree::leaf(value);
    }
    settleLists(root);
    return root;
}

}  // namespace kit::nn
