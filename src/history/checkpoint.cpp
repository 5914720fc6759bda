// The WAL copied into the database file on the program's exit path.

#include <sqlite3.h>

#include "livecore/log.hpp"
#include "src/history/history.hpp"

namespace orvek::history {

void history_checkpoint(History& history) {
  history.with_connection([&](Connection& connection) {
    history.without_readers([&] {
      const int rc =
          sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        livecore::log::warn(kLogTarget, "history: wal checkpoint at exit failed",
                            {{"error", sqlite_error(connection.handle()).message}});
      }
    });
  });
}

}  // namespace orvek::history
