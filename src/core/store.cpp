#include "core/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/home.h"
#include "core/json.h"

namespace tidora {
namespace {

UserError internal(std::string message) { return user_error_new(codes::kInternal, message); }

UserError db_error(sqlite3* db) { return internal(sqlite3_errmsg(db)); }

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  operation TEXT NOT NULL,
  target TEXT NOT NULL,
  freed_bytes INTEGER NOT NULL DEFAULT 0,
  success INTEGER NOT NULL DEFAULT 1,
  detail TEXT NOT NULL DEFAULT '',
  -- Structured columns, so the page can render the row in its own language; target and detail
  -- stay ready-made Chinese text for the command line and for rows older than these columns.
  item_count INTEGER NOT NULL DEFAULT 0,
  ok_count INTEGER NOT NULL DEFAULT 0,
  fail_count INTEGER NOT NULL DEFAULT 0,
  reason_code TEXT NOT NULL DEFAULT '',
  -- freed_bytes remains the fallback of old rows; these carry the auditable measure, and
  -- reclaimed_bytes is NULL when it could not be read rather than a false 0.
  reclaimed_bytes INTEGER,
  deleted_bytes INTEGER NOT NULL DEFAULT 0,
  trashed_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_history_ts ON history(timestamp DESC);
CREATE TABLE IF NOT EXISTS whitelist (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  added_at TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  UNIQUE(kind, value)
);
)sql";

// Columns added after the first release, in the order they are added to older files.
constexpr std::pair<const char*, const char*> kLaterColumns[] = {
    {"item_count", "ALTER TABLE history ADD COLUMN item_count INTEGER NOT NULL DEFAULT 0"},
    {"ok_count", "ALTER TABLE history ADD COLUMN ok_count INTEGER NOT NULL DEFAULT 0"},
    {"fail_count", "ALTER TABLE history ADD COLUMN fail_count INTEGER NOT NULL DEFAULT 0"},
    {"reason_code", "ALTER TABLE history ADD COLUMN reason_code TEXT NOT NULL DEFAULT ''"},
    {"reclaimed_bytes", "ALTER TABLE history ADD COLUMN reclaimed_bytes INTEGER"},
    {"deleted_bytes", "ALTER TABLE history ADD COLUMN deleted_bytes INTEGER NOT NULL DEFAULT 0"},
    {"trashed_bytes", "ALTER TABLE history ADD COLUMN trashed_bytes INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kHistoryInsert = R"sql(
INSERT INTO history (timestamp, operation, target, freed_bytes, success, detail, item_count,
                     ok_count, fail_count, reason_code, reclaimed_bytes, deleted_bytes,
                     trashed_bytes)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))sql";

constexpr const char* kHistoryUpdate = R"sql(
UPDATE history SET operation = ?2, target = ?3, freed_bytes = ?4, success = ?5, detail = ?6,
                   item_count = ?7, ok_count = ?8, fail_count = ?9, reason_code = ?10,
                   reclaimed_bytes = ?11, deleted_bytes = ?12, trashed_bytes = ?13
WHERE id = ?1)sql";

// Who runs the operation of a begun row, for as long as the row is not completed. A table of its
// own: the history table and its completed rows stay exactly as earlier versions wrote and read
// them, and an earlier version opening the file passes this table by.
constexpr const char* kOwnerSchema = R"sql(
CREATE TABLE IF NOT EXISTS history_owner (
  history_id INTEGER PRIMARY KEY,
  pid INTEGER NOT NULL,
  boot_id TEXT NOT NULL,
  start_ticks INTEGER NOT NULL
))sql";

constexpr const char* kOwnerInsert =
    "INSERT OR REPLACE INTO history_owner (history_id, pid, boot_id, start_ticks) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kOwnerTableProbe = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'history_owner'";
constexpr const char* kOwnerDelete = "DELETE FROM history_owner WHERE history_id = ?1";

// Newest first, each row with its owner's columns (NULL when it has none); the caller stops
// reading once it has as many rows to list as it wants.
constexpr const char* kHistoryQuery = R"sql(
SELECT h.id, h.timestamp, h.operation, h.target, h.freed_bytes, h.success, h.detail, h.item_count,
       h.ok_count, h.fail_count, h.reason_code, h.reclaimed_bytes, h.deleted_bytes,
       h.trashed_bytes, o.pid, o.boot_id, o.start_ticks
FROM history AS h LEFT JOIN history_owner AS o ON o.history_id = h.id
ORDER BY h.id DESC)sql";
// The same for a file without the owner table (an earlier version's, opened where nothing can be
// written, so the table could not be added): no row has an owner.
constexpr const char* kHistoryQueryWithoutOwners = R"sql(
SELECT id, timestamp, operation, target, freed_bytes, success, detail, item_count, ok_count,
       fail_count, reason_code, reclaimed_bytes, deleted_bytes, trashed_bytes, NULL, NULL, NULL
FROM history ORDER BY id DESC)sql";

// A prepared statement, finalised when it goes away. Values are only ever bound, never
// spliced into the text.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(db_error(db));
    }
    return Statement(db, stmt);
  }
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Status bind_text(int index, std::string_view text) {
    return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
  }
  Status bind_i64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
  }
  // SQLite integers are signed: a count that saturated at the largest unsigned value is kept
  // as the largest signed one, never wrapped to a negative number that no read accepts.
  Status bind_u64(int index, std::uint64_t value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return bind_i64(index, static_cast<std::int64_t>(value > kMax ? kMax : value));
  }
  Status bind_optional_u64(int index, std::optional<std::uint64_t> value) {
    if (!value) return check(sqlite3_bind_null(stmt_, index));
    return bind_u64(index, *value);
  }

  // True while a row is available; false when done.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(db_error(db_));
  }

  Result<std::string> text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(type_error(column, "text"));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  Result<std::int64_t> i64(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
      return std::unexpected(type_error(column, "an integer"));
    }
    return sqlite3_column_int64(stmt_, column);
  }
  Result<std::int32_t> i32(int column) const {
    const auto value = TRY(i64(column));
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(range_error(column, value));
    }
    return static_cast<std::int32_t>(value);
  }
  Result<std::uint64_t> u64(int column) const {
    const auto value = TRY(i64(column));
    if (value < 0) return std::unexpected(range_error(column, value));
    return static_cast<std::uint64_t>(value);
  }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  Result<std::optional<std::uint64_t>> optional_u64(int column) const {
    if (is_null(column)) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(TRY(u64(column)));
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Status check(int rc) const {
    if (rc != SQLITE_OK) return std::unexpected(db_error(db_));
    return {};
  }
  std::string column_label(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return fmt::format("column {} ({})", column, name != nullptr ? name : "?");
  }
  UserError type_error(int column, std::string_view wanted) const {
    static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    const int type = sqlite3_column_type(stmt_, column);
    return internal(fmt::format("{}: expected {}, found {}", column_label(column), wanted,
                                type >= 1 && type <= 5 ? kTypes[type] : "unknown"));
  }
  UserError range_error(int column, std::int64_t value) const {
    return internal(fmt::format("{}: value {} out of range", column_label(column), value));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return std::unexpected(internal(std::move(text)));
  }
  return {};
}

Status migrate(sqlite3* db) {
  auto probe = TRY(Statement::prepare(db, "PRAGMA table_info(history)"));
  std::vector<std::string> names;
  while (TRY(probe.step())) names.push_back(TRY(probe.text(1)));
  for (const auto& [column, statement] : kLaterColumns) {
    if (std::ranges::find(names, column) == names.end()) TRY_VOID(exec(db, statement));
  }
  return {};
}

// Binds `row` to ?2 … ?13 of the insert or the update.
Status bind_history_row(Statement& stmt, const HistoryRow& row) {
  TRY_VOID(stmt.bind_text(2, row.operation));
  TRY_VOID(stmt.bind_text(3, row.target));
  TRY_VOID(stmt.bind_u64(4, row.freed_bytes));
  TRY_VOID(stmt.bind_i64(5, row.success ? 1 : 0));
  TRY_VOID(stmt.bind_text(6, row.detail));
  TRY_VOID(stmt.bind_u64(7, row.item_count));
  TRY_VOID(stmt.bind_u64(8, row.ok_count));
  TRY_VOID(stmt.bind_u64(9, row.fail_count));
  TRY_VOID(stmt.bind_text(10, row.reason_code));
  TRY_VOID(stmt.bind_optional_u64(11, row.reclaimed_bytes));
  TRY_VOID(stmt.bind_u64(12, row.deleted_bytes));
  TRY_VOID(stmt.bind_u64(13, row.trashed_bytes));
  return {};
}

// The history insert, bound from `row`; the caller holds the connection.
Status insert_history_row(sqlite3* db, const std::string& timestamp, const HistoryRow& row) {
  auto stmt = TRY(Statement::prepare(db, kHistoryInsert));
  TRY_VOID(stmt.bind_text(1, timestamp));
  TRY_VOID(bind_history_row(stmt, row));
  TRY(stmt.step());
  return {};
}

Status update_history_row(sqlite3* db, std::int64_t id, const HistoryRow& row) {
  auto stmt = TRY(Statement::prepare(db, kHistoryUpdate));
  TRY_VOID(stmt.bind_i64(1, id));
  TRY_VOID(bind_history_row(stmt, row));
  TRY(stmt.step());
  if (sqlite3_changes(db) != 1) return std::unexpected(internal(fmt::format("history row {} not found", id)));
  return {};
}

Status insert_owner(sqlite3* db, std::int64_t id, const OperationOwner& owner) {
  auto stmt = TRY(Statement::prepare(db, kOwnerInsert));
  TRY_VOID(stmt.bind_i64(1, id));
  TRY_VOID(stmt.bind_i64(2, owner.pid));
  TRY_VOID(stmt.bind_text(3, owner.boot_id));
  TRY_VOID(stmt.bind_u64(4, owner.start_ticks));
  TRY(stmt.step());
  return {};
}

Status delete_owner(sqlite3* db, std::int64_t id) {
  auto stmt = TRY(Statement::prepare(db, kOwnerDelete));
  TRY_VOID(stmt.bind_i64(1, id));
  TRY(stmt.step());
  return {};
}

// Runs `body` inside BEGIN IMMEDIATE … COMMIT (the write lock taken first, waiting the busy
// timeout); on failure nothing of it stays. The caller holds the connection, so no other
// statement of it lands inside.
template <typename Body>
auto in_transaction(sqlite3* db, Body body) -> decltype(body()) {
  TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
  auto done = body();
  if (done) {
    if (auto committed = exec(db, "COMMIT"); !committed) done = std::unexpected(std::move(committed).error());
  }
  // A failed statement may have ended the transaction already (a full disk does); then there is
  // nothing left to roll back.
  if (!done && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
  return done;
}

std::string reserve_path_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  return file != nullptr && *file != '\0' ? store_reserve_path(file) : std::string();
}

// Whether `st` is a reserve of the store's own: a regular file with no other name. Anything else
// under the reserve's name (a pipe, a folder, a link, a second name of another file) is never
// opened, written or removed.
bool own_reserve(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Takes the reserve when it is not there. A new one is made under a name of its own, created
// exclusively (so no planted file is opened), allocated, then renamed into place: a file that is
// there already is never extended. On a disk without room for it, nothing stays.
void keep_reserve(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;
    if (own_reserve(st) && static_cast<std::uint64_t>(st.st_blocks) * 512 >= kStoreReserveBytes) return;
    // A short file of our own, or another file's second name: replaced below; renaming over a
    // name leaves the file it named as it was.
  } else if (errno != ENOENT) {
    return;
  }
  const std::string fresh = fmt::format("{}.{}.new", path, ::getpid());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Allocated, not merely long: a sparse file would free nothing when it goes.
  const int failed = ::posix_fallocate(fd, 0, static_cast<off_t>(kStoreReserveBytes));
  ::close(fd);
  if (failed != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) ::unlink(fresh.c_str());
}

// Releases the reserve; whether there was one of the store's own to release.
bool release_reserve(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && own_reserve(st) && ::unlink(path.c_str()) == 0;
}

bool disk_full(const UserError& error) { return error.message == sqlite3_errstr(SQLITE_FULL); }

// Runs a write; when the disk is full, once more after the reserve has made room. After a write
// that succeeds, the reserve is taken again and the rows given up lose their owner.
template <typename Write>
auto with_room(Database& database, Write write) -> decltype(write()) {
  sqlite3* db = database.handle();
  auto done = write();
  if (!done && disk_full(done.error()) && release_reserve(reserve_path_of(db))) done = write();
  if (done) {
    keep_reserve(reserve_path_of(db));
    auto& given_up = database.given_up();
    std::erase_if(given_up, [&](std::int64_t id) { return delete_owner(db, id).has_value(); });
  }
  return done;
}

// The owner columns of a row of the history query; none for a row without an owner.
Result<std::optional<OperationOwner>> read_owner(const Statement& row) {
  if (row.is_null(14)) return std::optional<OperationOwner>{};
  return OperationOwner{TRY(row.i64(14)), TRY(row.text(15)), TRY(row.u64(16))};
}

Result<HistoryEntry> read_history_row(const Statement& row) {
  HistoryEntry entry;
  entry.timestamp = parse_rfc3339_or_now(TRY(row.text(1)));
  entry.id = TRY(row.i64(0));
  entry.operation = TRY(row.text(2));
  entry.target = TRY(row.text(3));
  entry.freed_bytes = TRY(row.u64(4));
  entry.success = TRY(row.i32(5)) != 0;
  entry.detail = TRY(row.text(6));
  entry.item_count = TRY(row.u64(7));
  entry.ok_count = TRY(row.u64(8));
  entry.fail_count = TRY(row.u64(9));
  entry.reason_code = TRY(row.text(10));
  entry.reclaimed_bytes = TRY(row.optional_u64(11));
  entry.deleted_bytes = TRY(row.u64(12));
  entry.trashed_bytes = TRY(row.u64(13));
  return entry;
}

}  // namespace

Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), given_up_(std::move(other.given_up_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    given_up_ = std::move(other.given_up_);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(handle_); }

SharedDatabase share_database(Database database) {
  return std::make_shared<Guarded<Database>>(std::move(database));
}

Json history_entry_to_json(const HistoryEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["timestamp"] = format_rfc3339_utc(entry.timestamp);
  out["operation"] = entry.operation;
  out["target"] = entry.target;
  out["freed_bytes"] = entry.freed_bytes;
  out["success"] = entry.success;
  out["detail"] = entry.detail;
  out["item_count"] = entry.item_count;
  out["ok_count"] = entry.ok_count;
  out["fail_count"] = entry.fail_count;
  out["reason_code"] = entry.reason_code;
  out["deleted_bytes"] = entry.deleted_bytes;
  out["trashed_bytes"] = entry.trashed_bytes;
  out["reclaimed_bytes"] = entry.reclaimed_bytes ? Json(*entry.reclaimed_bytes) : Json(nullptr);
  return out;
}

Json whitelist_entry_to_json(const WhitelistEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["kind"] = entry.kind;
  out["value"] = entry.value;
  out["added_at"] = format_rfc3339_utc(entry.added_at);
  out["note"] = entry.note;
  return out;
}

Result<Database> open_database() {
  const auto data_dir = user_data_dir();
  if (!data_dir) return std::unexpected(internal("无法获取配置目录"));
  const std::filesystem::path file = std::filesystem::path(*data_dir) / "Tidora" / "tidora.db";

  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        internal(fmt::format("创建配置目录失败: {}", IoError::from_errno(ec.value()).text())));
  }

  // A link planted under the store's name would have the store written into its target.
  const auto linked = [&] {
    return internal(fmt::format("打开 DB 失败: {} 是一个链接，为免写入其他文件而拒绝打开", file.string()));
  };
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1))) {
    return std::unexpected(linked());
  }

  sqlite3* handle = nullptr;
  // The callers serialise use of the connection, so SQLite's own mutex is not needed. A link
  // that appears after the look above is refused by SQLite itself.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  Database db(handle);
  if (rc != SQLITE_OK) {
    if (handle != nullptr && sqlite3_extended_errcode(handle) == SQLITE_CANTOPEN_SYMLINK) {
      return std::unexpected(linked());
    }
    const char* why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return std::unexpected(internal(fmt::format("打开 DB 失败: {}", why)));
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, 5000);

  if (auto schema = exec(handle, kSchema); !schema) {
    return std::unexpected(internal(fmt::format("初始化 schema 失败: {}", schema.error().message)));
  }
  TRY_VOID(migrate(handle));
  // Where nothing can be written the store still opens to be read, without owners.
  (void)exec(handle, kOwnerSchema);
  keep_reserve(store_reserve_path(file.string()));
  return db;
}

std::string store_reserve_path(const std::string& store_file) { return store_file + ".reserve"; }

Result<std::int64_t> add_history_entry(Guarded<Database>& shared, const HistoryRow& row) {
  const std::string timestamp = format_rfc3339_stored(utc_now());
  auto guard = TRY(shared.lock());
  sqlite3* db = guard->handle();
  TRY_VOID(with_room(*guard, [&] { return insert_history_row(db, timestamp, row); }));
  return sqlite3_last_insert_rowid(db);
}

Result<std::int64_t> begin_history_entry(Guarded<Database>& shared, const HistoryRow& planned,
                                         const HistoryRow& room, const std::optional<OperationOwner>& owner) {
  const std::string timestamp = format_rfc3339_stored(utc_now());
  auto guard = TRY(shared.lock());
  sqlite3* db = guard->handle();
  return with_room(*guard, [&] {
    return in_transaction(db, [&]() -> Result<std::int64_t> {
      TRY_VOID(insert_history_row(db, timestamp, room));
      const std::int64_t id = sqlite3_last_insert_rowid(db);
      TRY_VOID(update_history_row(db, id, planned));
      if (owner) TRY_VOID(insert_owner(db, id, *owner));
      return id;
    });
  });
}

namespace {

// A failure that may pass: another writer holds the file, or the disk is full for now. (Told by
// the message, as the reserve tells a full disk: the statement that failed has been rolled back
// by the time the caller looks, and the connection's error code with it.)
bool may_pass(const UserError& error) {
  return disk_full(error) || error.message == sqlite3_errstr(SQLITE_BUSY) ||
         error.message == sqlite3_errstr(SQLITE_LOCKED);
}

}  // namespace

Status complete_history_entry(Guarded<Database>& shared, std::int64_t id, const HistoryRow& row) {
  using Clock = std::chrono::steady_clock;
  const auto give_up_at = Clock::now() + kCompleteRetryFor;
  std::chrono::milliseconds pause{100};
  for (;;) {
    Status done = [&]() -> Status {
      auto guard = TRY(shared.lock());
      sqlite3* db = guard->handle();
      return with_room(*guard, [&] {
        return in_transaction(db, [&]() -> Status {
          TRY_VOID(update_history_row(db, id, row));
          return delete_owner(db, id);
        });
      });
    }();
    if (done) return done;
    if (!may_pass(done.error()) || Clock::now() + pause > give_up_at) {
      // Its owner runs on, but nothing will complete the row now: it is listed as it stands.
      if (auto guard = shared.lock()) (*guard)->given_up().push_back(id);
      return done;
    }
    // The connection is free between tries: the program's other store calls go on meanwhile.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{2000});
  }
}

Result<std::vector<HistoryEntry>> query_history(Guarded<Database>& shared, std::int64_t limit,
                                                const OwnerRunning& running) {
  auto guard = TRY(shared.lock());
  sqlite3* db = guard->handle();
  const bool owners = TRY(TRY(Statement::prepare(db, kOwnerTableProbe)).step());
  auto stmt = TRY(Statement::prepare(db, owners ? kHistoryQuery : kHistoryQueryWithoutOwners));
  const auto& given_up = guard->given_up();
  std::vector<HistoryEntry> entries;
  // A negative limit lists every row, as SQLite's LIMIT would.
  const auto full = [&] { return limit >= 0 && entries.size() >= static_cast<std::uint64_t>(limit); };
  while (!full() && TRY(stmt.step())) {
    const auto owner = TRY(read_owner(stmt));
    if (owner && running && std::ranges::find(given_up, TRY(stmt.i64(0))) == given_up.end() && running(*owner)) {
      continue;
    }
    entries.push_back(TRY(read_history_row(stmt)));
  }
  return entries;
}

Status add_whitelist_entry(Guarded<Database>& shared, std::string_view kind,
                           std::string_view value, std::string_view note) {
  const std::string added_at = format_rfc3339_stored(utc_now());
  auto guard = TRY(shared.lock());
  sqlite3* db = guard->handle();
  return with_room(*guard, [&]() -> Status {
    auto stmt = TRY(Statement::prepare(
        db, "INSERT OR IGNORE INTO whitelist (kind, value, added_at, note) VALUES (?1, ?2, ?3, ?4)"));
    TRY_VOID(stmt.bind_text(1, kind));
    TRY_VOID(stmt.bind_text(2, value));
    TRY_VOID(stmt.bind_text(3, added_at));
    TRY_VOID(stmt.bind_text(4, note));
    TRY(stmt.step());
    return {};
  });
}

Result<std::vector<WhitelistEntry>> query_whitelist(Guarded<Database>& shared) {
  auto guard = TRY(shared.lock());
  auto stmt = TRY(Statement::prepare(
      guard->handle(), "SELECT id, kind, value, added_at, note FROM whitelist ORDER BY id DESC"));
  std::vector<WhitelistEntry> entries;
  while (TRY(stmt.step())) {
    WhitelistEntry entry;
    entry.added_at = parse_rfc3339_or_now(TRY(stmt.text(3)));
    entry.id = TRY(stmt.i64(0));
    entry.kind = TRY(stmt.text(1));
    entry.value = TRY(stmt.text(2));
    entry.note = TRY(stmt.text(4));
    entries.push_back(std::move(entry));
  }
  return entries;
}

Status remove_whitelist_entry(Guarded<Database>& shared, std::int64_t id) {
  auto guard = TRY(shared.lock());
  sqlite3* db = guard->handle();
  return with_room(*guard, [&]() -> Status {
    auto stmt = TRY(Statement::prepare(db, "DELETE FROM whitelist WHERE id = ?1"));
    TRY_VOID(stmt.bind_i64(1, id));
    TRY(stmt.step());
    return {};
  });
}

Result<bool> whitelist_contains(Guarded<Database>& shared, std::string_view kind,
                                std::string_view value) {
  auto guard = TRY(shared.lock());
  auto stmt = TRY(Statement::prepare(guard->handle(),
                                     "SELECT 1 FROM whitelist WHERE kind = ?1 AND value = ?2"));
  TRY_VOID(stmt.bind_text(1, kind));
  TRY_VOID(stmt.bind_text(2, value));
  return TRY(stmt.step());
}

}  // namespace tidora
