#pragma once
// The errors of the image database, with the texts the application shows.

#include <string>

#include "core/error.h"

namespace quorvane {

class DatabaseError : public Error {
public:
    enum class Kind { connectionFailed, queryFailed, insertFailed, deleteFailed, notFound, migrationFailed };

    /// Opening or table creation failed; "Database not initialized" from the
    /// application's client when it holds no database.
    static DatabaseError connectionFailed(std::string text);
    /// A stored row could not be read ("Invalid model variant: …").
    static DatabaseError queryFailed(std::string text);
    static DatabaseError insertFailed(std::string text);
    static DatabaseError deleteFailed(std::string text);
    static DatabaseError notFound(std::string text);
    static DatabaseError migrationFailed(std::string text);

    Kind kind() const { return kind_; }
    /// The case's text.
    const std::string& text() const { return text_; }

    bool operator==(const DatabaseError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

private:
    DatabaseError(Kind kind, std::string text, const char* prefix);

    Kind kind_;
    std::string text_;
};

}  // namespace quorvane
