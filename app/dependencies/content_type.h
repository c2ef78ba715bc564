#pragma once
// A kind of file a save panel offers, by name and filename extensions.

#include <string>
#include <vector>

namespace quorvane {

struct ContentType {
    /// What the panel's type list shows, e.g. "PNG image".
    std::string description;
    /// Extensions without the dot, lower case; the first is the preferred one.
    std::vector<std::string> extensions;

    /// "PNG image", "png".
    static ContentType png();

    /// The panel's filter text: "PNG image (*.png)".
    std::string filter() const;

    bool operator==(const ContentType&) const = default;
};

}  // namespace quorvane
