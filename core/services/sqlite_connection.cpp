/*
 * Turns SQLite's C calls into owned objects whose failures are thrown as SQLiteError. A connection
 * compiles text into a Statement, which owns the compiled handle and points back to its connection
 * to report errors, so the connection must outlive any use of it. Bind parameters first, then
 * step, then read the current row: SQLite refuses a bind after a step without a reset, and
 * Statement offers no reset.
 */
#include "core/services/sqlite_connection.h"

#include <sqlite3.h>

namespace quorvane {

SQLiteError::SQLiteError(int code, std::string message) : Error(message, message), code_(code) {}

SQLiteConnection::SQLiteConnection(const std::string& path, int flags) {
    int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still yields a handle, which must be closed. Its message belongs
        // to that handle, so it is copied first; with no handle, the text comes from the code
        // alone. The destructor does not run when a constructor throws, so the close happens here.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SQLiteError(code, message);
    }
    // From here on codes can be extended: a unique violation arrives as 2067, not 19. Mask with
    // 0xff to compare primary codes (2067 & 0xff = 19).
    sqlite3_extended_result_codes(db_, 1);
    // A double-quoted name is a column's, never a string: in a database whose table
    // lacks a column, a query naming it fails instead of reading the name as text.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

SQLiteConnection::~SQLiteConnection() { sqlite3_close_v2(db_); }

void SQLiteConnection::setBusyTimeout(std::chrono::milliseconds timeout) {
    // SQLite takes zero or less as no waiting at all.
    sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

// SQLite keeps one current message per connection, so call this before any other call on the
// connection replaces it.
void SQLiteConnection::fail(int code) const { throw SQLiteError(code, sqlite3_errmsg(db_)); }

SQLiteConnection::Statement SQLiteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK) fail(code);
    return Statement(*this, statement);
}

void SQLiteConnection::execute(std::string_view sql) { prepare(sql).run(); }

std::int64_t SQLiteConnection::changes() const { return sqlite3_changes64(db_); }

std::string SQLiteConnection::filename() const {
    const char* name = sqlite3_db_filename(db_, "main");
    return name ? name : "";
}

SQLiteConnection::Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(other.statement_) {
    // Finalizing null does nothing, so the moved-from statement's destructor leaves the handle to
    // its new owner.
    other.statement_ = nullptr;
}

SQLiteConnection::Statement::~Statement() { sqlite3_finalize(statement_); }

SQLiteConnection::Statement& SQLiteConnection::Statement::checked(int code) {
    if (code != SQLITE_OK) connection_->fail(code);
    return *this;
}

SQLiteConnection::Statement& SQLiteConnection::Statement::bind(int index, std::int64_t value) {
    return checked(sqlite3_bind_int64(statement_, index, value));
}

SQLiteConnection::Statement& SQLiteConnection::Statement::bind(int index, double value) {
    return checked(sqlite3_bind_double(statement_, index, value));
}

SQLiteConnection::Statement& SQLiteConnection::Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may be
    // gone before the first step.
    return checked(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SQLiteConnection::Statement& SQLiteConnection::Statement::bind(int index, const std::vector<std::uint8_t>& blob) {
    // An empty vector's data() may be null, which SQLite would store as NULL.
    static const std::uint8_t empty = 0;
    const void* bytes = blob.empty() ? &empty : blob.data();
    return checked(sqlite3_bind_blob64(statement_, index, bytes, blob.size(), SQLITE_TRANSIENT));
}

SQLiteConnection::Statement& SQLiteConnection::Statement::bindNull(int index) {
    return checked(sqlite3_bind_null(statement_, index));
}

bool SQLiteConnection::Statement::step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    connection_->fail(code);
}

void SQLiteConnection::Statement::run() {
    while (step()) {
    }
}

bool SQLiteConnection::Statement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int SQLiteConnection::Statement::type(int column) const { return sqlite3_column_type(statement_, column); }

std::int64_t SQLiteConnection::Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double SQLiteConnection::Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string SQLiteConnection::Statement::text(int column) const {
    auto bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // The length is asked for after the text, since fetching the text may convert the value and
    // change its size. Using it keeps embedded zero bytes. NULL reads as an empty string; only
    // isNull tells the two apart.
    return bytes ? std::string(bytes, sqlite3_column_bytes(statement_, column)) : std::string();
}

std::vector<std::uint8_t> SQLiteConnection::Statement::blob(int column) const {
    auto bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(statement_, column))
                 : std::vector<std::uint8_t>();
}

const char* SQLiteConnection::Statement::columnName(int column) const {
    return sqlite3_column_name(statement_, column);
}

}  // namespace quorvane
