/*
 * Builds the database errors through one constructor that joins a fixed prefix to the caller's
 * text. The bare text is kept beside the kind, and these two decide equality.
 */
#include "core/services/database_error.h"

namespace quorvane {

// Bases are initialised before members, so `text` is moved only after both joined strings are
// made; "x" under `notFound` reads "Not found: x".
DatabaseError::DatabaseError(Kind kind, std::string text, const char* prefix)
    : Error(prefix + text, prefix + text),
      kind_(kind),
      text_(std::move(text)) {}

DatabaseError DatabaseError::connectionFailed(std::string text) {
    return {Kind::connectionFailed, std::move(text), "Database connection failed: "};
}

DatabaseError DatabaseError::queryFailed(std::string text) {
    return {Kind::queryFailed, std::move(text), "Query failed: "};
}

DatabaseError DatabaseError::insertFailed(std::string text) {
    return {Kind::insertFailed, std::move(text), "Insert failed: "};
}

DatabaseError DatabaseError::deleteFailed(std::string text) {
    return {Kind::deleteFailed, std::move(text), "Delete failed: "};
}

DatabaseError DatabaseError::notFound(std::string text) { return {Kind::notFound, std::move(text), "Not found: "}; }

DatabaseError DatabaseError::migrationFailed(std::string text) {
    return {Kind::migrationFailed, std::move(text), "Migration failed: "};
}

}  // namespace quorvane
