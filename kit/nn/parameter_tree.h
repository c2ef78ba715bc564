#pragma once
// Nested parameter trees and their flat (dotted path, array) form.
//
// `unflatten` makes a list of a level whose keys are all decimal indices and a
// dictionary otherwise, so "blocks.0.weight" is a list item while a key such as
// "2-1" stays a dictionary key; `flatten(unflatten(x))` gives x back.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/array.h>

namespace kit::nn {

struct ParameterTree {
    enum class Kind { leaf, dictionary, list };

    Kind kind = Kind::dictionary;
    std::optional<mlx::core::array> value;            // kind == leaf
    std::map<std::string, ParameterTree> dictionary;  // kind == dictionary
    std::vector<ParameterTree> list;                  // kind == list

    static ParameterTree leaf(mlx::core::array a) {
        ParameterTree t;
        t.kind = Kind::leaf;
        t.value = std::move(a);
        return t;
    }
};

std::vector<std::pair<std::string, mlx::core::array>> flatten(const ParameterTree& tree);
ParameterTree unflatten(const std::vector<std::pair<std::string, mlx::core::array>>& flat);

}  // namespace kit::nn
