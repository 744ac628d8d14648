/*
 * Checks ZqSlotTable, a table of pointers indexed by slot number: it grows to whole multiples of
 * 1024, fills new entries with null, gives null for indexes outside it or below zero, refuses to
 * set a negative index, and drops to count 0 on clear.
 */
#include "base/ZQSocket.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SlotTable, GrowsInWholeStepsAndGivesNullBeyondItsEnd) {
  ZqSlotTable table;
  ZqSlotTableInit(&table);
  int a = 1, b = 2;
  EXPECT_EQ(ZqSlotTableGet(&table, 0), nullptr);
  ASSERT_EQ(ZqSlotTableSet(&table, 0, &a), 1);
  EXPECT_EQ(table.count, 1024);
  ASSERT_EQ(ZqSlotTableSet(&table, 1024, &b), 1);
  EXPECT_EQ(table.count, 2048);
  // Index 5000 raises the count to the next multiple of 1024 above it, 5 × 1024 = 5120, not to a
  // doubled size.
  ASSERT_EQ(ZqSlotTableSet(&table, 5000, &b), 1);
  EXPECT_EQ(table.count, 5120);
  EXPECT_EQ(ZqSlotTableGet(&table, 0), &a);
  EXPECT_EQ(ZqSlotTableGet(&table, 1024), &b);
  EXPECT_EQ(ZqSlotTableGet(&table, 1023), nullptr);  // new entries are null
  EXPECT_EQ(ZqSlotTableGet(&table, 4999), nullptr);
  EXPECT_EQ(ZqSlotTableGet(&table, 9999), nullptr);
  EXPECT_EQ(ZqSlotTableGet(&table, -1), nullptr);
  EXPECT_EQ(ZqSlotTableSet(&table, -1, &a), 0);
  ZqSlotTableClear(&table);
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(ZqSlotTableGet(&table, 0), nullptr);
}

}  // namespace
