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
  StoreHistorySink sink(nullptr);
  HistorySink& as_sink = sink;
  auto id = as_sink.record(cache_row());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, codes::kHistoryStorageUnavailable);
  EXPECT_EQ(id.error().message,
            "本地存储不可用，无法写入历史记录（cache · 2 个缓存项）：操作结果未被审计");
  const ErrorParams expected{{"operation", "cache"}, {"target", "2 个缓存项"}};
  EXPECT_EQ(id.error().params, expected);
  // Nor can it promise a write.
  auto writable = as_sink.check_writable(cache_row());
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error(), id.error());
}

TEST(StoreHistorySink, WritesThroughTheOpenStore) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.str());
  auto db = open_database();
  ASSERT_TRUE(db) << db.error().message;
  const SharedDatabase store = share_database(std::move(*db));
  StoreHistorySink sink(store);
  EXPECT_TRUE(sink.check_writable(cache_row()));
  auto first = sink.record(cache_row());
  auto second = sink.record(cache_row());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, *first + 1);
  auto rows = query_history(*store, 30);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().id, *second);
  EXPECT_EQ(rows->front().target, "2 个缓存项");
}

}  // namespace
}  // namespace tidora
