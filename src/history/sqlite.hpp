#pragma once
// A thin layer over the SQLite C API: an owned connection, prepared statements with bound parameters, and
// column reads that accept only the stored kind they ask for. Every failure is returned as a livecore::Error
// carrying SQLite's own text.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "livecore/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvek::history {

using livecore::Error;
using livecore::Result;

// One bound parameter: SQL NULL, a 64-bit integer or a text.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and binds the parameters to ?1, ?2, ... in order.
  Result<void> bind_all(std::initializer_list<Param> params);
  Result<void> bind(int index, const Param& value);

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();
  // Rewinds the statement so it can run again (bindings are kept).
  void reset();

  // Column reads. Each fails when the stored value is of another kind; nothing is converted.
  [[nodiscard]] Result<std::string> text(int column) const;
  [[nodiscard]] Result<std::int64_t> integer(int column) const;
  [[nodiscard]] Result<std::optional<std::string>> text_or_null(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> integer_or_null(int column) const;

  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

 private:
  [[nodiscard]] Error kind_error(int column, std::string_view wanted) const;
  [[nodiscard]] Error last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The SQLite error of a connection (its current error text), for callers of the raw API.
Error sqlite_error(sqlite3* db);

// Sets SQLite up for this process, once, before its first use: memory statistics off. SQLite keeps them under
// one process-wide mutex that every allocation of every connection takes, so a search allocating on one
// thread held up the writes of a running meeting on another; nothing here reads them. Connection::open calls
// it; the program calls it first thing, before any library can start SQLite. False when SQLite was already
// started by then and keeps its statistics.
bool configure_sqlite();

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens with the given SQLITE_OPEN_* flags.
  static Result<Connection> open(const std::string& filename, int flags);

  // Runs a script of one or more statements; the first failing statement ends it.
  Result<void> execute_batch(const std::string& sql);
  // Binds and runs one statement to its end, compiled once per connection and reused; returns the number of
  // rows it changed.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and kept for reuse; it comes back reset.
  Result<Statement*> prepare_cached(const std::string& sql);

  Result<void> set_busy_timeout(int ms);
  void close();

  [[nodiscard]] sqlite3* handle() const { return db_; }
  [[nodiscard]] bool is_open() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  // Statements kept by prepare_cached() and execute(); execute() stops adding to the cache at this size.
  static constexpr std::size_t kMaxCachedStatements = 64;

  sqlite3* db_ = nullptr;
  // Finalized by close() before the connection itself is closed.
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

}  // namespace orvek::history
