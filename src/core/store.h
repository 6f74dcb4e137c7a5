// The local store: one SQLite file per user with the history and the whitelist.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"
#include "core/json_fwd.h"
#include "core/operation_owner.h"
#include "core/timestamp.h"

struct sqlite3;

namespace tidora {

// One open connection; closed when the object goes away.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Begun rows whose completion this connection gave up: listed (reading as planned) although
  // their owner, this program, still runs; their owner is dropped at the next write that succeeds.
  std::vector<std::int64_t>& given_up() { return given_up_; }

 private:
  sqlite3* handle_ = nullptr;
  std::vector<std::int64_t> given_up_;
};

// The connection shared behind its mutex; every store call locks it for one statement.
using SharedDatabase = std::shared_ptr<Guarded<Database>>;
SharedDatabase share_database(Database database);

// One row as the executor hands it over; the store assigns id and timestamp.
struct HistoryRow {
  std::string operation;
  std::string target;
  std::string detail;
  std::string reason_code;
  std::uint64_t freed_bytes = 0;
  std::uint64_t item_count = 0;
  std::uint64_t ok_count = 0;
  std::uint64_t fail_count = 0;
  std::uint64_t deleted_bytes = 0;
  std::uint64_t trashed_bytes = 0;
  std::optional<std::uint64_t> reclaimed_bytes;  // none when it could not be measured
  bool success = false;
};

// One row as read back.
struct HistoryEntry {
  std::int64_t id = 0;
  UtcTime timestamp;
  std::string operation;
  std::string target;
  std::uint64_t freed_bytes = 0;
  bool success = false;
  std::string detail;
  std::uint64_t item_count = 0;
  std::uint64_t ok_count = 0;
  std::uint64_t fail_count = 0;
  std::string reason_code;
  std::uint64_t deleted_bytes = 0;
  std::uint64_t trashed_bytes = 0;
  std::optional<std::uint64_t> reclaimed_bytes;
};

struct WhitelistEntry {
  std::int64_t id = 0;
  std::string kind;  // "process" or "path"
  std::string value;
  UtcTime added_at;
  std::string note;
};

// The fourteen keys in declaration order; reclaimed_bytes null when absent, times ending "Z".
Json history_entry_to_json(const HistoryEntry& entry);
Json whitelist_entry_to_json(const WhitelistEntry& entry);

// <data dir>/Tidora/tidora.db, created and migrated as needed. A store file that is a link (a
// symbolic one, or a second name of another file) is refused: the store never writes through it.
Result<Database> open_database();

// Room kept beside the store (a file of this size, its blocks allocated) for the rows it must
// write when the disk is full: released at the first "database or disk is full", the write then
// tried once more, and taken again whenever a row is written and the disk has room. It covers a
// row and the rollback journal of its transaction several times over. Only a regular file with
// no other name counts as the reserve; anything else found under its name is left alone, and the
// store then works without one.
inline constexpr std::uint64_t kStoreReserveBytes = 64 * 1024;
// "<store file>.reserve".
std::string store_reserve_path(const std::string& store_file);

Result<std::int64_t> add_history_entry(Guarded<Database>& db, const HistoryRow& row);
// Starts the row of an operation that is about to change things, before it does: in one
// transaction (the write lock taken, waiting the busy timeout) a row like `room` is inserted and
// replaced by `planned`, so the store has shown it takes a row that large and the planned row
// stays if the operation never completes it. `owner`, the process running the operation, is
// recorded with it: while that process runs, the row is not listed. The new row's id; the error
// is the database's (locked, read-only, disk full even after the reserve went), and then nothing
// is kept.
Result<std::int64_t> begin_history_entry(Guarded<Database>& db, const HistoryRow& planned, const HistoryRow& room,
                                         const std::optional<OperationOwner>& owner);
// Replaces the row `id` by `row`; its time stays, and it is listed from now on. A store that is
// locked or full is tried again, with growing pauses, for up to kCompleteRetryFor: the outcome of
// an operation that ran is worth the wait. Other failures are reported at once.
Status complete_history_entry(Guarded<Database>& db, std::int64_t id, const HistoryRow& row);
inline constexpr std::chrono::seconds kCompleteRetryFor{30};
// Newest id first, at most `limit` rows. A begun row whose owner still runs (as `running` tells)
// is left out; once its owner is gone without completing it, it reads as planned (interrupted).
Result<std::vector<HistoryEntry>> query_history(Guarded<Database>& db, std::int64_t limit,
                                                const OwnerRunning& running);
// An existing (kind, value) keeps its row, its time and its note.
Status add_whitelist_entry(Guarded<Database>& db, std::string_view kind, std::string_view value,
                           std::string_view note);
Result<std::vector<WhitelistEntry>> query_whitelist(Guarded<Database>& db);
// Removing an id that does not exist succeeds.
Status remove_whitelist_entry(Guarded<Database>& db, std::int64_t id);
// Whether the whitelist holds (kind, value), exact comparison.
Result<bool> whitelist_contains(Guarded<Database>& db, std::string_view kind,
                                std::string_view value);

}  // namespace tidora
