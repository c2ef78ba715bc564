/*
 * Supplies the PNG type and joins a type's extensions into filter text, so "jpg" and "jpeg" become
 * "(*.jpg *.jpeg)".
 */
#include "app/dependencies/content_type.h"

namespace quorvane {

ContentType ContentType::png() { return {"PNG image", {"png"}}; }

std::string ContentType::filter() const {
    std::string patterns;
    for (const std::string& extension : extensions) {
        if (!patterns.empty()) patterns += ' ';
        patterns += "*." + extension;
    }
    return description + " (" + patterns + ")";
}

}  // namespace quorvane
