/*
 * Checks that a sink without a store refuses all three writes with one and the same error. With a
 * real store, rows are recorded, begun and then completed in place, and a begun row stays hidden
 * while its owner runs.
 */
#include "core/history_sink.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tidora {
namespace {

HistoryRow cache_row() {
  HistoryRow row;
  row.operation = "cache";
  row.target = "2 个缓存项";
  row.success = true;
  return row;
}

TEST(StoreHistorySink, RefusesWithoutAStoreAndWritesNothing) {
  StoreHistorySink sink(nullptr, std::nullopt);
  HistorySink& as_sink = sink;
  auto id = as_sink.record(cache_row());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, codes::kHistoryStorageUnavailable);
  EXPECT_EQ(id.error().message,
            "本地存储不可用，无法写入历史记录（cache · 2 个缓存项）：操作结果未被审计");
  const ErrorParams expected{{"operation", "cache"}, {"target", "2 个缓存项"}};
  EXPECT_EQ(id.error().params, expected);
  // Nor begin or complete one.
  auto begun = as_sink.begin(cache_row(), cache_row());
  ASSERT_FALSE(begun);
  // begin's error is built from room, which here is the same row, so all three errors match.
  EXPECT_EQ(begun.error(), id.error());
  EXPECT_EQ(as_sink.complete(1, cache_row()).error(), id.error());
}

TEST(StoreHistorySink, WritesThroughTheOpenStore) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.str());
  auto db = open_database();
  ASSERT_TRUE(db) << db.error().message;
  const SharedDatabase store = share_database(std::move(*db));
  StoreHistorySink sink(store, std::nullopt);
  auto first = sink.record(cache_row());
  HistoryRow planned = cache_row();
  planned.success = false;
  planned.reason_code = "operation_interrupted";
  // The begun row takes the next id; query_history lists the newest first, so it comes before the
  // recorded row.
  auto second = sink.begin(planned, cache_row());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, *first + 1);
  auto rows = query_history(*store, 30, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().id, *second);
  EXPECT_EQ(rows->front().reason_code, "operation_interrupted");
  // Completing replaces the begun row in place.
  ASSERT_TRUE(sink.complete(*second, cache_row()));
  rows = query_history(*store, 30, {});
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().id, *second);
  EXPECT_TRUE(rows->front().success);
  EXPECT_EQ(rows->front().reason_code, "");
}

TEST(StoreHistorySink, ABegunRowCarriesTheSinksOwnerUntilCompleted) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.str());
  auto db = open_database();
  ASSERT_TRUE(db) << db.error().message;
  const SharedDatabase store = share_database(std::move(*db));
  const OperationOwner owner{4242, "boot", 99};
  StoreHistorySink sink(store, owner);
  std::vector<OperationOwner> asked;
  // Records each owner that query_history asks about and answers that it is still running.
  const OwnerRunning running = [&](const OperationOwner& o) {
    asked.push_back(o);
    return true;
  };
  auto id = sink.begin(cache_row(), cache_row());
  ASSERT_TRUE(id);
  // The begun row carries the sink's owner, and while that owner is reported running the row is
  // left out.
  EXPECT_TRUE(query_history(*store, 30, running)->empty());
  EXPECT_EQ(asked, std::vector<OperationOwner>{owner});
  ASSERT_TRUE(sink.complete(*id, cache_row()));
  // Once completed, the row is listed and the owner is not asked about again.
  EXPECT_EQ(query_history(*store, 30, running)->size(), 1u);
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace tidora
