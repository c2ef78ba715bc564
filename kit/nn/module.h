#pragma once
// Modules: trees of layers whose parameters are addressed by dotted paths.
//
// A module registers its parameters and children under text keys in its
// constructor. Children can be single (possibly empty, for optional children),
// lists (path segments "0", "1", …) or dictionaries (keys such as "2-1").
// Modules are neither copyable nor movable: registration keeps references to
// their members. Hold them through std::shared_ptr.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "kit/base/error.h"
#include "kit/nn/parameter_tree.h"

namespace kit::nn {

namespace mx = mlx::core;

/// A failed update or module replacement; the message names the path.
class UpdateError : public kit::Error {
public:
    explicit UpdateError(std::string detail) : kit::Error({}, std::move(detail)) {}
};

/// Checks an update can make; combine with |.
enum class UpdateCheck : unsigned {
    none = 0,
    /// A tensor whose shape differs from the parameter's fails the update.
    shapes = 1,
    /// Every parameter of the module must receive a tensor.
    allParametersSet = 2,
    /// Every given path must name a parameter.
    noUnusedKeys = 4,
};
inline UpdateCheck operator|(UpdateCheck a, UpdateCheck b) { return UpdateCheck(unsigned(a) | unsigned(b)); }
inline bool has(UpdateCheck set, UpdateCheck flag) { return (unsigned(set) & unsigned(flag)) != 0; }

/// Zeros of `like`'s shape and dtype as a broadcast view of a single element:
/// evaluated, it holds that one element, whatever its shape.
mx::array zerosView(const mx::array& like);

class Module {
public:
    using Ptr = std::shared_ptr<Module>;
    using NamedParameters = std::vector<std::pair<std::string, mx::array>>;
    using NamedModules = std::vector<std::pair<std::string, Ptr>>;

    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    virtual ~Module() = default;

    /// A short type name for messages ("Linear", "QuantizedLinear", …).
    virtual std::string typeName() const { return "Module"; }

    /// Every parameter below this module as (dotted path, array), own parameters first.
    NamedParameters parameters() const;
    std::map<std::string, mx::array> parameterMap() const;
    ParameterTree parameterTree() const;

    /// Every module below this one (not itself) as (dotted path, module), parents first.
    NamedModules modules() const;
    /// The modules below this one that have no children of their own.
    NamedModules leafModules() const;
    /// This module's direct children as (key path, module); list items as "key.0", …
    NamedModules children() const;
    /// The module at a dotted path ("" is this one), or null.
    Ptr moduleAt(const std::string& path) const;

    /// Sets parameters from a flat map of dotted paths. Parameters without a
    /// tensor keep their values; paths naming no parameter are ignored unless
    /// `noUnusedKeys` is asked. Nothing changes when a check fails.
    void update(const std::map<std::string, mx::array>& flat, UpdateCheck checks = UpdateCheck::shapes);
    void update(const NamedParameters& flat, UpdateCheck checks = UpdateCheck::shapes);
    void update(const ParameterTree& tree, UpdateCheck checks = UpdateCheck::shapes);

    /// Gives every parameter below this module a `zerosView` of its shape and dtype
    /// in place of the values it was built with. For a network about to receive its
    /// weights: a part that never receives any then holds no memory, even once
    /// evaluated, and no pending work.
    void resetParametersToZeroViews();

    /// Puts each module at its dotted path, without checks on its parameters.
    /// Throws UpdateError when a path names no child slot or the slot cannot
    /// hold the module's type.
    void replaceModules(const NamedModules& replacements);

protected:
    void registerParameter(const std::string& key, mx::array& slot);
    /// An optional parameter: listed only while it holds a value.
    void registerParameter(const std::string& key, std::optional<mx::array>& slot);

    /// A single child; an empty pointer is an absent optional child.
    template <class M>
    void registerModule(const std::string& key, std::shared_ptr<M>& slot) {
        addChildSlot(
            key,
            [&slot] {
                return NamedModules{{"", std::static_pointer_cast<Module>(slot)}};
            },
            [&slot, key](const std::string& sub, Ptr m) {
                if (!sub.empty()) return false;
                slot = castFor<M>(m, key);
                return true;
            });
    }

    template <class M>
    void registerModuleList(const std::string& key, std::vector<std::shared_ptr<M>>& list) {
        addChildSlot(
            key,
            [&list] {
                NamedModules out;
                for (size_t i = 0; i < list.size(); ++i)
                    out.emplace_back(std::to_string(i), std::static_pointer_cast<Module>(list[i]));
                return out;
            },
            [&list, key](const std::string& sub, Ptr m) {
                size_t index = 0;
                try {
                    size_t used = 0;
                    index = std::stoul(sub, &used);
                    if (used != sub.size()) return false;
                } catch (...) {
                    return false;
                }
                if (index >= list.size()) return false;
                list[index] = castFor<M>(m, key + "." + sub);
                return true;
            });
    }

    template <class M>
    void registerModuleDict(const std::string& key, std::map<std::string, std::shared_ptr<M>>& dict) {
        addChildSlot(
            key,
            [&dict] {
                NamedModules out;
                for (auto& [k, v] : dict) out.emplace_back(k, std::static_pointer_cast<Module>(v));
                return out;
            },
            [&dict, key](const std::string& sub, Ptr m) {
                auto it = dict.find(sub);
                if (it == dict.end()) return false;
                it->second = castFor<M>(m, key + "." + sub);
                return true;
            });
    }

private:
    template <class M>
    static std::shared_ptr<M> castFor(const Ptr& m, const std::string& where) {
        if (!m) return nullptr;
        auto typed = std::dynamic_pointer_cast<M>(m);
        if (!typed) throw UpdateError("cannot put a " + m->typeName() + " at '" + where + "'");
        return typed;
    }

    struct ParameterSlot {
        std::string key;
        mx::array* required = nullptr;
        std::optional<mx::array>* optional = nullptr;
    };
    struct ChildSlot {
        std::string key;
        std::function<NamedModules()> list;
        std::function<bool(const std::string&, Ptr)> replace;
    };

    void addChildSlot(const std::string& key, std::function<NamedModules()> list,
                      std::function<bool(const std::string&, Ptr)> replace);
    void collectParameters(const std::string& prefix, NamedParameters& out) const;
    void collectModules(const std::string& prefix, NamedModules& out) const;
    /// Every parameter slot below this module by dotted path.
    void collectSlots(const std::string& prefix, std::map<std::string, ParameterSlot>& out);

    std::vector<ParameterSlot> parameterSlots_;
    std::vector<ChildSlot> childSlots_;
};

}  // namespace kit::nn
