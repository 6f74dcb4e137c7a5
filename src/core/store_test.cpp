/*
 * Tests of the local store. Each test gets its own temporary HOME, opens the store through
 * open_database and share_database, and checks the history and whitelist calls against the file
 * itself. The file is often read or changed behind the store's back, either through the sqlite3
 * command-line tool (run with popen, so it must be on PATH) or through a second raw connection.
 * The tests cover migration of older layouts, JSON output, saturated counts, unreadable rows, and
 * the begin/complete life of history rows with owners. They also cover the reserve file kept
 * beside the store, the refusal of linked store files, and the retries that completion makes on a
 * locked or full store.
 */
#include "core/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "core/home.h"
#include "core/json.h"
#include "support/test_env.h"

namespace tidora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// kI64Max is the largest signed 64-bit value, held as unsigned. The saturation test expects every
// count stored above it to read back as exactly this value.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// A home of its own for every test, so the store lands in a temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  // Declared before home_env, so the folder exists when HOME is pointed at it. Members are
  // destroyed in reverse order, so home_env goes first.
  TempDir home;
  // HOME is set for as long as the fixture lives. open_database finds its data dir through it, so
  // every test gets a store of its own.
  ScopedEnv home_env{"HOME", home.str()};

  // The file open_database is expected to create under HOME: "<data dir>/Tidora/tidora.db", where
  // the data dir is Library/Application Support.
  std::filesystem::path db_path() const {
    return home.path() / "Library/Application Support/Tidora/tidora.db";
  }

  // EXPECT rather than ASSERT, so a failed open is reported with the store's message. The
  // connection is wrapped in the shared guarded form, so the store calls can take *db.
  SharedDatabase open() {
    auto db = open_database();
    EXPECT_TRUE(db) << db.error().message;
    return share_database(std::move(*db));
  }

  // Runs SQL through the sqlite3 tool, as another program touching the file would.
  std::string sqlite_cli(const std::string& sql) {
    // The SQL is written to a script file and fed to the tool on stdin. This way quotes inside the
    // SQL never meet the shell quoting of the command.
    const auto script = home.path() / "script.sql";
    testing::write_file(script, sql);
    // The store's folder is created first, so the tool can create tidora.db before open_database
    // has ever run. The migration tests rely on this to plant older layouts.
    std::filesystem::create_directories(db_path().parent_path());
    const std::string command = "sqlite3 '" + db_path().string() + "' < '" + script.string() + "'";
    // Collects the tool's stdout. Each result row ends in a newline, which is why the comparisons
    // expect text like "14\n" or "0\n".
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // A zero status from pclose means the tool ran the whole script without error. The SQL is
    // printed when it did not.
    EXPECT_EQ(pclose(pipe), 0) << sql;
    return out;
  }
};

// A successful cleanup of three items that freed 4096 bytes. fail_count, deleted_bytes and
// trashed_bytes stay 0, the reason code stays empty and reclaimed_bytes stays absent.
HistoryRow sample_row(std::string operation) {
  HistoryRow row;
  row.operation = std::move(operation);
  row.target = "3 个缓存项";
  row.detail = "成功 3 个，失败 0 个";
  row.freed_bytes = 4096;
  row.item_count = 3;
  row.ok_count = 3;
  row.success = true;
  return row;
}

// Plants the seven-column history table and one row in it before the store first opens the file.
// Opening must then append the seven later columns after the old ones, in a fixed order.
TEST_F(StoreTest, OldHistoryTableGainsTheLaterColumnsInOrder) {
  sqlite_cli(
      "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
      "operation TEXT NOT NULL, target TEXT NOT NULL, freed_bytes INTEGER NOT NULL DEFAULT 0, "
      "success INTEGER NOT NULL DEFAULT 1, detail TEXT NOT NULL DEFAULT '');\n"
      "INSERT INTO history (timestamp, operation, target, freed_bytes, success, detail) "
      "VALUES ('2025-06-01T08:00:00+00:00', 'cache_clean', '旧记录', 100, 0, 'd');\n");

  auto db = open();
  EXPECT_EQ(sqlite_cli("SELECT group_concat(name, ',') FROM pragma_table_info('history');"),
            "id,timestamp,operation,target,freed_bytes,success,detail,item_count,ok_count,"
            "fail_count,reason_code,reclaimed_bytes,deleted_bytes,trashed_bytes\n");

  // An empty OwnerRunning is passed here; this row has no owner to ask about.
  auto rows = query_history(*db, 30, {});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& old = rows->front();
  EXPECT_EQ(old.operation, "cache_clean");
  EXPECT_EQ(old.freed_bytes, 100u);
  // The old row's own values survive the migration: freed_bytes 100 and success 0.
  EXPECT_FALSE(old.success);
  // The added columns read as their defaults: zero counts, an empty reason code and a null
  // reclaimed_bytes.
  EXPECT_EQ(old.item_count, 0u);
  EXPECT_EQ(old.ok_count, 0u);
  EXPECT_EQ(old.fail_count, 0u);
  EXPECT_EQ(old.reason_code, "");
  EXPECT_EQ(old.reclaimed_bytes, std::nullopt);
  EXPECT_EQ(old.deleted_bytes, 0u);
  EXPECT_EQ(old.trashed_bytes, 0u);
  // A stored "+00:00" offset reads back and is formatted with a trailing "Z".
  EXPECT_EQ(format_rfc3339_utc(old.timestamp), "2025-06-01T08:00:00Z");
}

// SQLite raises schema_version on every schema change. An equal value after the second open proves
// that opening an up-to-date file runs no CREATE or ALTER statement.
TEST_F(StoreTest, ReopeningChangesNothing) {
  { auto first = open(); }
  const std::string version = sqlite_cli("PRAGMA schema_version;");
  { auto second = open(); }
  EXPECT_EQ(sqlite_cli("PRAGMA schema_version;"), version);
  EXPECT_EQ(sqlite_cli("SELECT count(*) FROM pragma_table_info('history');"), "14\n");
}

// Two rows: the older one with reclaimed_bytes 8192 and success true, then a failed one with no
// reclaimed_bytes and a reason code. Ids grow, and the query returns the newest first.
TEST_F(StoreTest, HistoryRoundTripsAsJsonWithTheFourteenKeys) {
  auto db = open();
  auto row = sample_row("cache");
  row.reclaimed_bytes = 8192;
  auto id = add_history_entry(*db, row);
  ASSERT_TRUE(id) << id.error().message;
  row.reclaimed_bytes.reset();
  row.success = false;
  row.reason_code = "cache_tool_running";
  auto id2 = add_history_entry(*db, row);
  ASSERT_TRUE(id2);
  EXPECT_GT(*id2, *id);

  auto rows = query_history(*db, 30, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, *id2);
  Json newest = history_entry_to_json((*rows)[0]);
  Json oldest = history_entry_to_json((*rows)[1]);
  // The wire time allows no fraction or exactly 3, 6 or 9 fractional digits, and must end in "Z".
  // The time is checked by pattern and then replaced by "T", so the remaining text can be compared
  // exactly.
  const std::regex wire_time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$)");
  EXPECT_TRUE(std::regex_match(newest["timestamp"].get<std::string>(), wire_time));
  newest["timestamp"] = "T";
  // The keys appear in the order HistoryEntry declares its fields, so reclaimed_bytes comes last,
  // and it is written as null when absent.
  EXPECT_EQ(json_dump(newest),
            R"({"id":)" + std::to_string(*id2) +
                R"(,"timestamp":"T","operation":"cache","target":"3 个缓存项","freed_bytes":4096,)"
                R"("success":false,"detail":"成功 3 个，失败 0 个","item_count":3,"ok_count":3,)"
                R"("fail_count":0,"reason_code":"cache_tool_running","deleted_bytes":0,)"
                R"("trashed_bytes":0,"reclaimed_bytes":null})");
  EXPECT_EQ(oldest["reclaimed_bytes"], 8192);
  EXPECT_EQ(oldest["success"], true);
}

// Sums saturate at the largest unsigned value; binding that as a negative integer would make
// every later read of the history fail.
TEST_F(StoreTest, SaturatedCountsAreStoredAsTheLargestSignedValue) {
  auto db = open();
  HistoryRow row = sample_row("cache");
  row.freed_bytes = row.item_count = row.ok_count = row.fail_count = kU64Max;
  row.deleted_bytes = row.trashed_bytes = kU64Max;
  row.reclaimed_bytes = kI64Max + 1;
  ASSERT_TRUE(add_history_entry(*db, row));
  // A second, ordinary row, added so that reading the table with the capped row in it is also
  // checked.
  ASSERT_TRUE(add_history_entry(*db, sample_row("process")));

  auto rows = query_history(*db, 30, {});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // Index 1 is the capped row, because the newest row comes first.
  const auto& big = (*rows)[1];
  for (std::uint64_t value : {big.freed_bytes, big.item_count, big.ok_count, big.fail_count,
                              big.deleted_bytes, big.trashed_bytes, *big.reclaimed_bytes}) {
    EXPECT_EQ(value, kI64Max);
  }
  // Reads the file directly, so the cap is shown to be in the stored values and not applied only
  // on reading.
  EXPECT_EQ(sqlite_cli("SELECT min(freed_bytes, item_count, ok_count, fail_count, reclaimed_bytes, "
                       "deleted_bytes, trashed_bytes) FROM history WHERE operation = 'cache';"),
            std::to_string(kI64Max) + "\n");
}

// Each case plants one row that the reader cannot map to a HistoryEntry: a negative byte count, a
// success value of 2^32, or text in an integer column. The whole query must then fail with
// kInternal, and the message must name the offending column.
TEST_F(StoreTest, ARowThatCannotBeReadFailsTheWholeQuery) {
  auto db = open();
  ASSERT_TRUE(add_history_entry(*db, sample_row("cache")));
  struct Case {
    const char* sql;
    const char* fragment;
  };
  const Case cases[] = {
      {"UPDATE history SET freed_bytes = -1;", "freed_bytes"},
      {"UPDATE history SET success = 4294967296;", "success"},
      {"UPDATE history SET trashed_bytes = 'many';", "trashed_bytes"},
  };
  for (const auto& c : cases) {
    // The table is emptied, then a single row is inserted with only the NOT NULL columns, so all
    // other columns start at their defaults before the case's UPDATE.
    sqlite_cli(std::string("DELETE FROM history; INSERT INTO history (timestamp, operation, target) "
                           "VALUES ('2025-01-01T00:00:00Z', 'x', 'y');") +
               c.sql);
    auto rows = query_history(*db, 30, {});
    ASSERT_FALSE(rows) << c.sql;
    EXPECT_EQ(rows.error().code, codes::kInternal);
    EXPECT_NE(rows.error().message.find(c.fragment), std::string::npos) << rows.error().message;
  }
}

TEST_F(StoreTest, HistoryIsLimitedNewestFirstAndBadTimesReadAsNow) {
  auto db = open();
  // 31 rows, named "0" to "30" in the order they are written.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(add_history_entry(*db, sample_row(std::to_string(i))));
  // "yesterday" cannot be parsed as a time.
  sqlite_cli("UPDATE history SET timestamp = 'yesterday' WHERE operation = '30';");

  const auto before = utc_now();
  // With a limit of 30, the oldest row "0" is dropped. The newest, "30", comes first and "1" comes
  // last.
  auto rows = query_history(*db, 30, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 30u);
  EXPECT_EQ(rows->front().operation, "30");
  EXPECT_EQ(rows->back().operation, "1");
  // The unparsable time reads as the time of the query, so it is not earlier than `before`. The
  // neighbouring row, written before `before` was taken, is earlier.
  EXPECT_GE(rows->front().timestamp, before);
  EXPECT_LT((*rows)[1].timestamp, before);
}

TEST_F(StoreTest, StoredTimesUseTheUtcOffsetForm) {
  auto db = open();
  ASSERT_TRUE(add_history_entry(*db, sample_row("cache")));
  ASSERT_TRUE(add_whitelist_entry(*db, "process", "node", ""));
  // In the file, times are kept with a "+00:00" offset, unlike the "Z" used on the wire. Zero, 3,
  // 6 or 9 fractional digits are allowed.
  const std::regex stored(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
  for (const char* sql : {"SELECT timestamp FROM history;", "SELECT added_at FROM whitelist;"}) {
    std::string text = sqlite_cli(sql);
    ASSERT_FALSE(text.empty());
    // Drops the tool's trailing newline before matching.
    text.pop_back();
    EXPECT_TRUE(std::regex_match(text, stored)) << text;
  }
}

// Adding (process, node) a second time must keep the first row's note and time. The time is
// changed through the tool in between, so a rewrite would show. Kind and value are compared
// exactly, so "path"/"node" and "process"/"Node" are separate entries.
TEST_F(StoreTest, WhitelistKeepsTheFirstEntryAndRemovesByIdOnly) {
  auto db = open();
  ASSERT_TRUE(add_whitelist_entry(*db, "process", "node", "first note"));
  sqlite_cli("UPDATE whitelist SET added_at = '2025-01-02T03:04:05+00:00';");
  ASSERT_TRUE(add_whitelist_entry(*db, "process", "node", "second note"));
  ASSERT_TRUE(add_whitelist_entry(*db, "path", "node", ""));
  ASSERT_TRUE(add_whitelist_entry(*db, "process", "Node", ""));

  auto list = query_whitelist(*db);
  ASSERT_TRUE(list);
  // Three rows, not four: the repeated (process, node) did not add one.
  ASSERT_EQ(list->size(), 3u);
  // The list comes newest first, so the earliest entry is at the back and the last one added,
  // "Node", is at the front.
  const auto& first = list->back();
  EXPECT_EQ(first.note, "first note");
  EXPECT_EQ(json_dump(whitelist_entry_to_json(first)),
            R"({"id":)" + std::to_string(first.id) +
                R"(,"kind":"process","value":"node","added_at":"2025-01-02T03:04:05Z","note":"first note"})");
  EXPECT_EQ(list->front().value, "Node");

  EXPECT_TRUE(whitelist_contains(*db, "process", "node").value());
  // Containment is exact, so a different case of the same letters does not match.
  EXPECT_FALSE(whitelist_contains(*db, "process", "NODE").value());

  // Ids that were never handed out, including a negative one, are removed without error and leave
  // all three rows in place.
  EXPECT_TRUE(remove_whitelist_entry(*db, 9999));
  EXPECT_TRUE(remove_whitelist_entry(*db, -3));
  EXPECT_EQ(query_whitelist(*db)->size(), 3u);
  ASSERT_TRUE(remove_whitelist_entry(*db, first.id));
  EXPECT_FALSE(whitelist_contains(*db, "process", "node").value());
  EXPECT_EQ(query_whitelist(*db)->size(), 2u);
}

// Quotes, semicolons and SQL text in values must come back exactly as given, and both tables must
// survive writing them.
TEST_F(StoreTest, ValuesAreStoredLiterally) {
  auto db = open();
  const std::string nasty = "x'); DROP TABLE whitelist;--";
  ASSERT_TRUE(add_whitelist_entry(*db, "process", nasty, "a \"quoted\" note; --"));
  HistoryRow row = sample_row(nasty);
  row.target = "'; DELETE FROM history; --";
  ASSERT_TRUE(add_history_entry(*db, row));

  auto list = query_whitelist(*db);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().value, nasty);
  EXPECT_EQ(list->front().note, "a \"quoted\" note; --");
  auto rows = query_history(*db, 30, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().operation, nasty);
  EXPECT_EQ(rows->front().target, row.target);
}

// Two ways the data dir cannot be used. Each yields kInternal with its own message and no params.
TEST_F(StoreTest, OpeningFailsWithAClearMessage) {
  {
    // A regular file where the Tidora folder belongs.
    testing::write_file(home.path() / "Library/Application Support/Tidora", "not a folder");
    auto db = open_database();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, codes::kInternal);
    EXPECT_TRUE(db.error().message.starts_with("创建配置目录失败: ")) << db.error().message;
    EXPECT_TRUE(db.error().params.empty());
  }
  {
    // With HOME empty and the password-database lookup forced to find nothing, no data dir can be
    // found at all.
    ScopedEnv no_home("HOME", "");
    set_password_home_lookup_for_tests([](unsigned) { return std::nullopt; });
    auto db = open_database();
    // The hook is cleared before the assertions below, so a failing assertion cannot leave it
    // installed for later tests.
    set_password_home_lookup_for_tests(nullptr);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "无法获取配置目录");
  }
}

// A second connection to the same file, as another program holding it would be.
struct OtherConnection {
  sqlite3* db = nullptr;
  explicit OtherConnection(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db); }
  ~OtherConnection() { sqlite3_close(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// Walks a begun row from planned to completed, then shows that a locked store and a full store
// each refuse the begin and keep nothing.
TEST_F(StoreTest, ABegunRowReadsAsPlannedUntilCompletedAndARefusedBeginKeepsNothing) {
  auto db = open();
  // lock() returns a temporary guard, so the mutex is released at the end of this statement. The
  // raw handle is then used directly while only this thread touches the connection.
  sqlite3* handle = (*db->lock())->handle();
  HistoryRow planned = sample_row("cache");
  planned.reason_code = "operation_interrupted";
  planned.success = false;
  HistoryRow room = sample_row("cache");
  // The room row is larger than the planned one, so the begin must prove it can hold a row of 1
  // KiB of detail.
  room.detail = std::string(1024, '-');
  auto id = begin_history_entry(*db, planned, room, std::nullopt);
  ASSERT_TRUE(id) << id.error().message;
  // Autocommit being on again shows that the begin's transaction was closed, not left open.
  EXPECT_NE(sqlite3_get_autocommit(handle), 0);
  auto rows = query_history(*db, 30, {});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().reason_code, "operation_interrupted");
  EXPECT_EQ(rows->front().detail, planned.detail);  // the room's row never shows
  const auto begun_at = rows->front().timestamp;

  HistoryRow outcome = sample_row("cache");
  outcome.ok_count = 3;
  // Only ok_count, the reason code and the detail differ from the planned row, so each can be seen
  // to change.
  ASSERT_TRUE(complete_history_entry(*db, *id, outcome));
  rows = query_history(*db, 30, {});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, *id);
  EXPECT_EQ(rows->front().ok_count, 3u);
  EXPECT_EQ(rows->front().reason_code, "");
  // Completing keeps the time the row was begun.
  EXPECT_EQ(rows->front().timestamp, begun_at);
  // An id that was never handed out cannot be completed.
  EXPECT_FALSE(complete_history_entry(*db, *id + 7, outcome));

  // Another connection holds the write lock: the begin gives up after the busy timeout (made
  // short here) with the database's message, and leaves no transaction open.
  {
    // The busy timeout is shortened so the locked begin fails within a tenth of a second.
    sqlite3_busy_timeout(handle, 100);
    OtherConnection other(db_path());
    // BEGIN IMMEDIATE takes the write lock and holds it until the ROLLBACK below.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    auto locked = begin_history_entry(*db, planned, room, std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, codes::kInternal);
    EXPECT_EQ(locked.error().message, "database is locked");
    EXPECT_NE(sqlite3_get_autocommit(handle), 0);
    other.exec("ROLLBACK");
  }

  // No room for a row as large as the room asked for (the database may not grow by a page
  // here, and no reserve can help with that): nothing is kept, not even the planned row.
  ASSERT_EQ(sqlite3_exec(handle, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  // One page cannot hold 64 KiB of detail, so the room row does not fit.
  room.detail = std::string(64 * 1024, 'x');
  auto full = begin_history_entry(*db, planned, room, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "database or disk is full");
  EXPECT_NE(sqlite3_get_autocommit(handle), 0);
  ASSERT_EQ(sqlite3_exec(handle, "PRAGMA max_page_count = 1000000", nullptr, nullptr, nullptr), SQLITE_OK);
  // Still one row: the failed begin did not keep its planned row either.
  EXPECT_EQ(query_history(*db, 30, {})->size(), 1u);
  // Once the file may grow again, the same begin succeeds.
  EXPECT_TRUE(begin_history_entry(*db, planned, room, std::nullopt));
  EXPECT_EQ(query_history(*db, 30, {})->size(), 2u);
}

// The reserve is a real file beside the store.
TEST_F(StoreTest, TheStoreKeepsAnAllocatedReserveBesideIt) {
  auto db = open();
  const std::string reserve = store_reserve_path(db_path().string());
  struct stat st {};
  ASSERT_EQ(::lstat(reserve.c_str(), &st), 0);
  // st_blocks counts 512-byte units, so this checks that at least 64 KiB is actually allocated and
  // not merely the apparent size of a sparse file.
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kStoreReserveBytes);
  // Gone (released earlier): the next row written takes it again.
  ASSERT_EQ(::unlink(reserve.c_str()), 0);
  ASSERT_TRUE(add_history_entry(*db, sample_row("cache")));
  EXPECT_EQ(::lstat(reserve.c_str(), &st), 0);
}

TEST_F(StoreTest, APoisonedConnectionIsReported) {
  auto db = open();
  // poison() marks the guarded connection, after which every store call must return
  // poisoned_lock_error, for reads and writes alike.
  db->poison();
  auto rows = query_history(*db, 1, {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), poisoned_lock_error());
  EXPECT_EQ(add_whitelist_entry(*db, "process", "x", "").error(), poisoned_lock_error());
}

// Opens the store with a deadline: a store that blocks (on a pipe planted as its reserve) fails
// the test instead of hanging it; `unblock` then frees the opening.
Result<Database> open_within(std::chrono::seconds bound, const std::function<void()>& unblock) {
  auto opening = std::async(std::launch::async, [] { return open_database(); });
  if (opening.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "opening the store blocked";
    unblock();
  }
  return opening.get();
}

std::string file_text(const std::filesystem::path& path) {
  // Reads the whole file as raw bytes.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Five things are planted under the reserve name before the store first opens. A pipe, a folder, a
// symbolic link and a dangling link must survive untouched. A second hard name of another file
// loses that name to a fresh reserve, while the other file keeps its text.
TEST_F(StoreTest, WhatIsPlantedUnderTheReserveNameIsLeftAsItWas) {
  const auto dir = db_path().parent_path();
  const std::string reserve = store_reserve_path(db_path().string());
  const auto other = home.path() / "other-file";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool replaced;  // a reserve of the store's own takes the name
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(reserve.c_str(), 0600), 0); }, false},
      {"a folder", [&] { std::filesystem::create_directory(reserve); }, false},
      {"a link to another file", [&] { std::filesystem::create_symlink(other, reserve); }, false},
      {"a dangling link", [&] { std::filesystem::create_symlink(home.path() / "nowhere", reserve); }, false},
      {"a second name of another file", [&] { std::filesystem::create_hard_link(other, reserve); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no store and no reserve, so each opening is a first opening.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // 25 bytes, the length checked after the store has worked.
    testing::write_file(other, "the other file's own text");
    c.plant();
    struct stat planted {};
    // The planted inode and type, kept for comparison after the store has worked.
    ASSERT_EQ(::lstat(reserve.c_str(), &planted), 0);

    // The pipe case would block a writer opening it until some reader appears. Opening a reader
    // without blocking, then closing it, lets that writer through.
    auto opened = open_within(std::chrono::seconds(20), [&] {
      // A reader lets the blocked writer through.
      ::close(::open(reserve.c_str(), O_RDONLY | O_NONBLOCK));
    });
    ASSERT_TRUE(opened) << opened.error().message;
    auto db = share_database(std::move(*opened));
    // The store works, with or without a reserve.
    ASSERT_TRUE(add_history_entry(*db, sample_row("cache")));
    // The other file's text and size are unchanged in every case.
    EXPECT_EQ(file_text(other), "the other file's own text");
    EXPECT_EQ(std::filesystem::file_size(other), 25u);
    struct stat now {};
    if (c.replaced) {
      // A fresh reserve of its own stands under the name; the other file lost only that name.
      ASSERT_EQ(::lstat(other.c_str(), &now), 0);
      // After the case's hard link is replaced, the other file has a single name again.
      EXPECT_EQ(now.st_nlink, 1u);
      ASSERT_EQ(::lstat(reserve.c_str(), &now), 0);
      // A new inode under the reserve name, with one name and at least 64 KiB allocated, belonging
      // to the store alone.
      EXPECT_NE(now.st_ino, planted.st_ino);
      EXPECT_EQ(now.st_nlink, 1u);
      EXPECT_GE(static_cast<std::uint64_t>(now.st_blocks) * 512, kStoreReserveBytes);
    } else {
      // Not even a full disk, which releases the reserve, removes what is planted.
      sqlite3* handle = (*db->lock())->handle();
      // Pins the store at one page, so the huge row fails with a full disk. That failure is what
      // makes the store release the reserve and try once more.
      ASSERT_EQ(sqlite3_exec(handle, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
      HistoryRow huge = sample_row("cache");
      huge.detail = std::string(64 * 1024, 'x');
      EXPECT_FALSE(add_history_entry(*db, huge));
      ASSERT_EQ(::lstat(reserve.c_str(), &now), 0);
      // The same inode and file type remain under the name, so releasing the reserve did not
      // remove or replace what was planted.
      EXPECT_EQ(now.st_ino, planted.st_ino);
      EXPECT_EQ(now.st_mode & S_IFMT, planted.st_mode & S_IFMT);
      EXPECT_EQ(file_text(other), "the other file's own text");
    }
    // Nothing but the store's own files is left in its folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "tidora.db" || name == "tidora.db.reserve") << name;
    }
  }
}

// The store file is planted as a symbolic link to a missing file, as a symbolic link to an empty
// file, and as a hard link to an empty file. Each is refused with the same message naming the
// path.
TEST_F(StoreTest, AStoreFileThatIsALinkIsRefusedAndItsTargetStaysAsItWas) {
  const auto dir = db_path().parent_path();
  const auto target = home.path() / "target.db";
  struct Case {
    const char* name;
    bool target_exists;
    bool hard;
  };
  for (const Case c : {Case{"a link to a missing file", false, false}, Case{"a link to an empty file", true, false},
                       Case{"a second name of an empty file", true, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::remove(target);
    std::filesystem::create_directories(dir);
    if (c.target_exists) testing::write_file(target, "");
    if (c.hard) {
      std::filesystem::create_hard_link(target, db_path());
    } else {
      std::filesystem::create_symlink(target, db_path());
    }
    auto db = open_database();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, codes::kInternal);
    EXPECT_EQ(db.error().message,
              "打开 DB 失败: " + db_path().string() + " 是一个链接，为免写入其他文件而拒绝打开");
    // A missing target was not created, and an empty one is still empty.
    EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(std::filesystem::file_size(target), 0u);
    }
    // A refused store never got as far as creating its reserve.
    EXPECT_FALSE(std::filesystem::exists(store_reserve_path(db_path().string())));
  }
}

// A begun row of `owner`, completed or not.
OperationOwner owner_no(std::int64_t pid) { return {pid, "boot-a", 1000 + static_cast<std::uint64_t>(pid)}; }

// Five rows: a plain one (id 1), then begun rows owned by 11 (running), 12 (gone) and 13 (running
// but completed), and one begun with no owner. The callback records each owner it is asked about.
TEST_F(StoreTest, ABegunRowIsLeftOutWhileItsOwnerRunsAndReadsAsPlannedOnceItIsGone) {
  auto db = open();
  HistoryRow planned = sample_row("cache");
  planned.reason_code = "operation_interrupted";
  planned.success = false;
  const HistoryRow room = sample_row("cache");
  ASSERT_TRUE(add_history_entry(*db, sample_row("process")));
  const auto running_id = begin_history_entry(*db, planned, room, owner_no(11));
  const auto gone_id = begin_history_entry(*db, planned, room, owner_no(12));
  const auto done_id = begin_history_entry(*db, planned, room, owner_no(13));
  const auto unowned_id = begin_history_entry(*db, planned, room, std::nullopt);
  ASSERT_TRUE(running_id && gone_id && done_id && unowned_id);
  ASSERT_TRUE(complete_history_entry(*db, *done_id, sample_row("cache")));

  std::vector<OperationOwner> asked;
  const OwnerRunning running = [&](const OperationOwner& owner) {
    asked.push_back(owner);
    return owner.pid == 11 || owner.pid == 13;
  };
  const auto ids = [](const std::vector<HistoryEntry>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  auto rows = query_history(*db, 30, running);
  ASSERT_TRUE(rows) << rows.error().message;
  // Owner 13 still runs but its row is complete: listed, and no longer asked about.
  EXPECT_EQ(ids(*rows), (std::vector<std::int64_t>{*unowned_id, *done_id, *gone_id, 1}));
  // Only the incomplete owned rows are asked about, newest id first. The completed row and the
  // unowned row do not reach the callback.
  EXPECT_EQ(asked, (std::vector<OperationOwner>{owner_no(12), owner_no(11)}));
  // The gone owner's row reads as planned. The completed row reads as its outcome, with an empty
  // reason.
  EXPECT_EQ((*rows)[2].reason_code, "operation_interrupted");
  EXPECT_EQ((*rows)[1].reason_code, "");
  // The limit counts listed rows only.
  rows = query_history(*db, 3, running);
  EXPECT_EQ(ids(*rows), (std::vector<std::int64_t>{*unowned_id, *done_id, *gone_id}));
  // A limit of 0 lists nothing.
  EXPECT_TRUE(query_history(*db, 0, running)->empty());
  // Once its owner is gone the running one reads as planned too.
  rows = query_history(*db, 30, [](const OperationOwner&) { return false; });
  EXPECT_EQ(rows->size(), 5u);
  // With every owner gone, the row of owner 11 is listed too, fourth from the newest, and reads as
  // planned.
  EXPECT_EQ(rows->at(3).id, *running_id);
  EXPECT_EQ(rows->at(3).detail, planned.detail);
}

// Plants the full fourteen-column layout without any owner table: a completed row, and an
// interrupted one that was never completed.
TEST_F(StoreTest, AFileOfTheEarlierLayoutOpensAndItsRowsReadAsBefore) {
  // The layout the store had before it recorded owners, with a completed row and a begun one
  // that its program never completed.
  sqlite_cli(std::string(R"sql(
CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
  operation TEXT NOT NULL, target TEXT NOT NULL, freed_bytes INTEGER NOT NULL DEFAULT 0,
  success INTEGER NOT NULL DEFAULT 1, detail TEXT NOT NULL DEFAULT '',
  item_count INTEGER NOT NULL DEFAULT 0, ok_count INTEGER NOT NULL DEFAULT 0,
  fail_count INTEGER NOT NULL DEFAULT 0, reason_code TEXT NOT NULL DEFAULT '',
  reclaimed_bytes INTEGER, deleted_bytes INTEGER NOT NULL DEFAULT 0,
  trashed_bytes INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_history_ts ON history(timestamp DESC);
CREATE TABLE whitelist (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,
  value TEXT NOT NULL, added_at TEXT NOT NULL, note TEXT NOT NULL DEFAULT '', UNIQUE(kind, value));
INSERT INTO history VALUES (1, '2026-01-31T09:05:00.123456+00:00', 'cache', '2 项缓存', 300, 1,
  '成功 2 项，失败 0 项，已删除 300', 2, 2, 0, '', NULL, 300, 0);
INSERT INTO history VALUES (2, '2026-02-01T10:00:00+00:00', 'cache', '1 项缓存', 0, 0,
  '操作被中断，未完成：计划 1 项，结果未记录', 1, 0, 1, 'operation_interrupted', NULL, 0, 0);
)sql"));
  // quote() and hex() show the stored text byte for byte, so any rewrite of the old rows on
  // opening would show in the comparison.
  const std::string dump = "SELECT quote(timestamp), hex(target), hex(detail), * FROM history ORDER BY id;";
  const std::string before = sqlite_cli(dump);
  const std::string history_sql = sqlite_cli("SELECT sql FROM sqlite_master WHERE name = 'history';");

  auto db = open();
  // The callback says every owner runs, yet both old rows are listed, because neither has an owner
  // recorded.
  auto rows = query_history(*db, 30, [](const OperationOwner&) { return true; });
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  // The six fractional digits of the stored time come through unchanged.
  EXPECT_EQ(history_entry_to_json(rows->at(1)).dump(),
            R"({"id":1,"timestamp":"2026-01-31T09:05:00.123456Z","operation":"cache","target":"2 项缓存",)"
            R"("freed_bytes":300,"success":true,"detail":"成功 2 项，失败 0 项，已删除 300","item_count":2,)"
            R"("ok_count":2,"fail_count":0,"reason_code":"","deleted_bytes":300,"trashed_bytes":0,)"
            R"("reclaimed_bytes":null})");
  EXPECT_EQ(rows->at(0).reason_code, "operation_interrupted");
  // A row begun and completed now leaves the earlier rows and the table as they were.
  auto id = begin_history_entry(*db, sample_row("cache"), sample_row("cache"), owner_no(5));
  ASSERT_TRUE(id && complete_history_entry(*db, *id, sample_row("cache")));
  // A begin and complete on the new table leave the two older rows byte-identical.
  EXPECT_EQ(sqlite_cli("SELECT quote(timestamp), hex(target), hex(detail), * FROM history WHERE id < 3 ORDER BY id;"),
            before);
  // The history table's definition is unchanged; the owner is kept apart from it.
  EXPECT_EQ(sqlite_cli("SELECT sql FROM sqlite_master WHERE name = 'history';"), history_sql);
  // The owner table exists and is empty again, because completing the row dropped its owner.
  EXPECT_EQ(sqlite_cli("SELECT count(*) FROM history_owner;"), "0\n");
  // Where the owner table could not be added (nothing can be written there), the rows still read.
  sqlite_cli("DROP TABLE history_owner;");
  rows = query_history(*db, 30, [](const OperationOwner&) { return true; });
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 3u);
}

// First a lock held by another writer, then a store that may not grow. Both are waited out by
// complete_history_entry, which must not hold the connection's mutex while it pauses.
TEST_F(StoreTest, CompletingWaitsOutALockedOrFullStoreWithoutHoldingTheConnection) {
  auto db = open();
  sqlite3* handle = (*db->lock())->handle();
  // 200 ms per attempt, so the 600 ms sleep below spans several failed attempts.
  sqlite3_busy_timeout(handle, 200);
  HistoryRow planned = sample_row("cache");
  planned.reason_code = "operation_interrupted";
  const auto id = begin_history_entry(*db, planned, sample_row("cache"), owner_no(7));
  ASSERT_TRUE(id);
  HistoryRow outcome = sample_row("cache");
  // Needs a page more than the planned row, so the completion really has to grow the file in the
  // full-store case below.
  outcome.detail = std::string(3 * 4096, 'o');  // needs a page more than the planned row

  // Another writer holds the file for several of our busy timeouts.
  {
    OtherConnection other(db_path());
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    auto completing = std::async(std::launch::async, [&] { return complete_history_entry(*db, *id, outcome); });
    // Meanwhile the connection answers others of this program: the history can be read (the
    // other writer does not keep readers out) while the lock is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto read = std::async(std::launch::async, [&] { return query_history(*db, 30, {}); });
    // A read from another thread must finish while the completion is still retrying. This is only
    // possible if the guarded connection is free between attempts.
    const bool answered = read.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the connection was held while completing waited";
    // Still pending: the lock is held, so the completion has not yet succeeded.
    EXPECT_EQ(completing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    other.exec("ROLLBACK");
    const auto done = completing.get();
    EXPECT_TRUE(done) << done.error().message;
    if (answered) {
      // The read saw the planned row, since the completion had not yet been written.
      EXPECT_EQ(read.get()->front().reason_code, "operation_interrupted");
    }
  }
  // The row's owner is still reported as running, but the completed row is listed with the
  // outcome's detail.
  auto rows = query_history(*db, 30, [](const OperationOwner&) { return true; });
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().detail, outcome.detail);

  // A full store (no reserve to release, and the file may not grow) until room appears.
  const std::string reserve = store_reserve_path(db_path().string());
  // The begin below is a successful write, and it takes the reserve again. So the reserve is
  // removed both before and after it, leaving nothing to release when the store is full.
  ASSERT_EQ(::unlink(reserve.c_str()), 0);
  const auto id2 = begin_history_entry(*db, planned, sample_row("cache"), owner_no(8));
  ASSERT_TRUE(id2);
  ASSERT_EQ(::unlink(reserve.c_str()), 0);
  {
    auto locked = db->lock();
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA max_page_count = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto completing = std::async(std::launch::async, [&] { return complete_history_entry(*db, *id2, outcome); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Still pending after half a second: the full store is being retried, not reported.
  EXPECT_EQ(completing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    // The lock is taken so the page limit changes between two of the completion's attempts and not
    // during one.
    auto locked = db->lock();
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA max_page_count = 1000000", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const auto done = completing.get();
  EXPECT_TRUE(done) << done.error().message;
  EXPECT_EQ(query_history(*db, 1, {})->front().detail, outcome.detail);
  // The successful write took the reserve back.
  struct stat st {};
  // The successful completion recreated the reserve.
  EXPECT_EQ(::lstat(reserve.c_str(), &st), 0);

  // A failure that waiting cannot mend is reported as it comes.
  const auto missing = complete_history_entry(*db, *id2 + 100, outcome);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, fmt::format("history row {} not found", *id2 + 100));
}

// A completion that fails for good is given up. The row is then listed, read as planned, even
// though its owner still runs, and the owner record is dropped at the next write that succeeds.
TEST_F(StoreTest, ARowWhoseCompletionWasGivenUpIsListedThoughItsOwnerRuns) {
  auto db = open();
  sqlite3* handle = (*db->lock())->handle();
  HistoryRow planned = sample_row("cache");
  planned.reason_code = "operation_interrupted";
  const auto id = begin_history_entry(*db, planned, sample_row("cache"), owner_no(9));
  ASSERT_TRUE(id);
  const OwnerRunning always = [](const OperationOwner&) { return true; };
  // While its owner runs and the completion is pending, the row is not listed.
  EXPECT_TRUE(query_history(*db, 30, always)->empty());

  // A store that refuses writes for good: completing gives up at once.
  ASSERT_EQ(sqlite3_exec(handle, "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto refused = complete_history_entry(*db, *id, sample_row("cache"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
  auto rows = query_history(*db, 30, always);
  // Listed at once, although `always` says its owner runs.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().reason_code, "operation_interrupted");

  // The next write that succeeds drops its owner, so other programs list it too.
  ASSERT_EQ(sqlite3_exec(handle, "PRAGMA query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  // The owner record is still in the file, so another connection would still leave the row out.
  EXPECT_EQ(sqlite_cli("SELECT count(*) FROM history_owner;"), "1\n");
  // Any successful write, even to the whitelist, drops the owners of given-up rows.
  ASSERT_TRUE(add_whitelist_entry(*db, "process", "x", ""));
  EXPECT_EQ(sqlite_cli("SELECT count(*) FROM history_owner;"), "0\n");
}

}  // namespace
}  // namespace tidora
