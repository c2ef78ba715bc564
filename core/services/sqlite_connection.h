#pragma once
// A thin owner of one SQLite connection and its prepared statements. Every
// value reaches a statement as a bound parameter; statement texts are fixed
// by the caller. A connection is not locked here: its owner makes sure one
// thread at a time uses it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane {

/// A failure of the SQLite layer, passed on unchanged: SQLite's own message
/// as the description, and its result code.
class SQLiteError : public Error {
public:
    SQLiteError(int code, std::string message);
    int code() const { return code_; }

private:
    int code_;
};

class SQLiteConnection {
public:
    class Statement;

    /// Opens `path` (":memory:" for a private in-memory database) with
    /// SQLite's open flags. Throws `SQLiteError`.
    SQLiteConnection(const std::string& path, int flags);
    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    /// How long a statement waits for another connection's lock before it
    /// fails with SQLite's busy error.
    void setBusyTimeout(std::chrono::milliseconds timeout);

    /// Compiles one statement. Throws `SQLiteError`.
    Statement prepare(std::string_view sql);
    /// Runs a fixed statement text that binds nothing and returns no rows.
    void execute(std::string_view sql);
    /// Rows changed by the last finished INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    /// The path of the main database file; empty for an in-memory database.
    std::string filename() const;

    [[noreturn]] void fail(int code) const;

private:
    sqlite3* db_ = nullptr;
};

class SQLiteConnection::Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::vector<std::uint8_t>& blob);
    Statement& bindNull(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }

    /// Advances to the next row: true when there is one, false when done.
    bool step();
    /// Steps until the statement is done, ignoring rows.
    void run();

    // Columns of the current row are numbered from 0, as in SQLite.
    bool isNull(int column) const;
    /// SQLite's storage class of the column (SQLITE_INTEGER, SQLITE_TEXT, …).
    int type(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    const char* columnName(int column) const;

private:
    friend class SQLiteConnection;
    Statement(const SQLiteConnection& connection, sqlite3_stmt* statement)
        : connection_(&connection),
          statement_(statement) {}
    Statement& checked(int code);

    const SQLiteConnection* connection_;
    sqlite3_stmt* statement_;
};

}  // namespace quorvane
