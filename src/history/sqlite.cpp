/*
 * Wraps SQLite's C interface so that handles are released by their owners and failures come back
 * as Result values. A Connection opens the database and compiles SQL into Statements, which are
 * bound, stepped and then reset for their next use. Column reads check the stored type and report
 * a mismatch instead of letting SQLite convert the value. Statements in the connection's cache are
 * lent out as raw pointers, which are good until that cache is cleared or replaced. Error messages
 * come from the connection handle, so they are taken before another call on it can replace them.
 */
#include "src/history/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace orvek::history {

namespace {

std::string_view kind_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// SQLite leaves the handle null when it cannot allocate a connection, hence the fixed message.
Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return Error("out of memory");
  return Error(sqlite3_errmsg(db));
}

bool configure_sqlite() {
  // sqlite3_config is not safe to call while another thread starts SQLite: the first call does all of it.
  static const bool configured = [] {
    // Turns off the memory statistics, which cost a lock around allocations. SQLite accepts this
    // setting only before it is initialized; if something started it earlier, the call fails, this
    // returns false and the library works on with the statistics.
    const bool off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    sqlite3_initialize();
    return off;
  }();
  return configured;
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-assignment would finalize the handle and then keep it.
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Error Statement::last_error() const { return sqlite_error(db_); }

Result<void> Statement::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else {
    const auto& s = std::get<std::string_view>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's view need not
    // live until the statement runs.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return livecore::fail(last_error());
  return {};
}

// Parameters count from 1, so {a, b} fills ?1 and ?2. The reset comes first because SQLite refuses
// to bind to a statement that is in the middle of a run, and the clearing makes a parameter left
// out of the list NULL instead of its value from the last use.
Result<void> Statement::bind_all(std::initializer_list<Param> params) {
  reset();
  sqlite3_clear_bindings(stmt_);
  int index = 1;
  for (const auto& p : params) {
    if (auto r = bind(index++, p); !r) return r;
  }
  return {};
}

// True means a row is ready to read, false that the statement is finished. Only a failure resets
// the statement here; after a row or the end, that is left to the caller.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = last_error();
  sqlite3_reset(stmt_);
  return livecore::fail(std::move(e));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return livecore::fail(r.error());
    if (!*r) break;
  }
  reset();
  return {};
}

void Statement::reset() {
  // The returned code is ignored because it repeats the failure of the last step, which step() has
  // already reported. The bindings stay.
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

// Gives, for example, "column 2 (ord): expected integer, found null".
Error Statement::kind_error(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error(fmt::format("column {} ({}): expected {}, found {}", column, name != nullptr ? name : "?", wanted,
                           kind_name(sqlite3_column_type(stmt_, column))));
}

Result<std::string> Statement::text(int column) const {
  // The type is checked before the read, because sqlite3_column_text would convert a number to
  // text and the type is undefined after a conversion.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return livecore::fail(kind_error(column, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text, so it counts the bytes of the UTF-8 form; a text with a zero byte inside
  // keeps its full length.
  const int n = sqlite3_column_bytes(stmt_, column);
  // The value is known to be text, so a null pointer here means SQLite ran out of memory.
  if (p == nullptr) return livecore::fail(last_error());
  return std::string(p, static_cast<std::size_t>(n));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return livecore::fail(kind_error(column, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// Only NULL gives the empty optional: an empty text is a present "", and a value of another type
// is still an error.
Result<std::optional<std::string>> Statement::text_or_null(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return livecore::fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::optional<std::int64_t>> Statement::integer_or_null(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto i = integer(column);
  if (!i) return livecore::fail(i.error());
  return std::optional<std::int64_t>(*i);
}

// ---- Connection ----

Connection::~Connection() { close(); }

// The cache holds its statements through pointers, so those already lent out stay good when the
// connection moves.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() {
  // The cached statements are finalized before the handle is closed. If a Statement outside the
  // cache is still alive, sqlite3_close_v2 puts off the real closing until that one is finalized
  // too.
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::string& filename, int flags) {
  // Must come before the open, which would initialize SQLite and so shut out the configuration.
  configure_sqlite();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which carries the message and has to be
    // closed; closing a null one does nothing.
    Error e = db != nullptr ? sqlite_error(db) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return livecore::fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<void> Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return livecore::fail(sqlite_error(db_));
  return {};
}

// Stops at the first statement that fails. What ran before it stays in effect, so a script that
// began a transaction leaves the rollback to its caller.
Result<void> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return livecore::fail(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement of the text; anything after it is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return livecore::fail(sqlite_error(db_));
  }
  // SQLite reports success without a statement for a text of only white space or comments.
  if (stmt == nullptr) return livecore::fail("empty statement");
  return Statement(db_, stmt);
}

// The cache keeps ownership of the result. Asking for the same text again resets that one
// statement, so a caller still stepping through it would lose its place. The limit on the cache's
// size is applied in execute, not here.
Result<Statement*> Connection::prepare_cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    it->second->reset();
    return it->second.get();
  }
  auto stmt = prepare(sql);
  if (!stmt) return livecore::fail(stmt.error());
  auto owned = std::make_unique<Statement>(std::move(*stmt));
  Statement* raw = owned.get();
  cache_.emplace(sql, std::move(owned));
  return raw;
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  // The per-event writes of a running meeting come through here one row at a time; compiling an upsert with
  // its triggers costs more than running it, so each text is compiled once and kept. A text already running
  // further up the stack, or one more than the cache holds, gets a statement of its own.
  Statement one_shot;
  Statement* stmt = nullptr;
  auto it = cache_.find(sql);
  // A busy statement has given a row and is not yet finished or reset; binding it again would cut
  // off the loop that is reading it.
  if (it != cache_.end() && sqlite3_stmt_busy(it->second->handle()) == 0) {
    stmt = it->second.get();
  } else if (it == cache_.end() && cache_.size() < kMaxCachedStatements) {
    auto cached = prepare_cached(std::string(sql));
    if (!cached) return livecore::fail(cached.error());
    stmt = *cached;
  } else {
    auto prepared = prepare(sql);
    if (!prepared) return livecore::fail(prepared.error());
    one_shot = std::move(*prepared);
    stmt = &one_shot;
  }
  if (auto r = stmt->bind_all(params); !r) return livecore::fail(r.error());
  auto r = stmt->run();
  // The copies of the bound texts are released now rather than at the statement's next use.
  sqlite3_clear_bindings(stmt->handle());
  if (!r) return livecore::fail(r.error());
  // Counts the rows changed directly, without those changed by triggers. After a statement that is
  // not an insert, update or delete, it is still the count of the last one that was.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

}  // namespace orvek::history
