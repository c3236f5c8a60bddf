// The stand-in's table of live objects: after any mix of insertions and removals it answers exactly
// as a reference map does, including addresses that collide and runs that wrap around the end of
// its array (a removal that broke a probe run would make a live block look freed).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/src/live_table.h"

namespace {

using standin::internal::LiveTable;

const void* Address(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

// Random insertions, removals (of present and absent keys, by key or by the record a lookup found)
// and lookups against std::unordered_map.
// Keys are drawn from a small range of 16-byte aligned addresses, so probe runs are long, collide
// and wrap; the table grows and shrinks through several sizes.
TEST(LiveTableTest, AgreesWithAReferenceMapOverRandomOperations) {
  for (const std::uintptr_t range : {std::uintptr_t{40}, std::uintptr_t{500}, std::uintptr_t{5000}}) {
    std::mt19937_64 random(range);
    LiveTable<unsigned> table;
    std::unordered_map<const void*, unsigned> reference;
    for (unsigned step = 0; step < 40000; ++step) {
      const void* key = Address(0x10000 + 16 * (random() % range));
      const bool present = reference.count(key) != 0;
      switch (random() % 3) {
        case 0:
          if (!present) {
            table.Insert(key, step);
            reference[key] = step;
          }
          break;
        case 1:
          // Half the removals of present keys go through the record a lookup found.
          if (present && random() % 2 == 0) {
            table.EraseFound(table.Find(key));
          } else {
            ASSERT_EQ(table.Erase(key), present) << "step " << step;
          }
          reference.erase(key);
          break;
        default: {
          const unsigned* found = table.Find(key);
          ASSERT_EQ(found != nullptr, present) << "step " << step;
          if (found) {
            ASSERT_EQ(*found, reference[key]);
          }
        }
      }
      ASSERT_EQ(table.Size(), reference.size());
    }
    std::size_t visited = 0;
    table.ForEach([&](const void* key, unsigned value) {
      ++visited;
      ASSERT_EQ(reference.at(key), value);
    });
    EXPECT_EQ(visited, reference.size());
  }
}

TEST(LiveTableTest, AnEmptyTableFindsAndErasesNothing) {
  LiveTable<int> table;
  EXPECT_EQ(table.Find(Address(0x1000)), nullptr);
  EXPECT_FALSE(table.Erase(Address(0x1000)));
  table.Insert(Address(0x1000), 7);
  table.Clear();
  EXPECT_EQ(table.Find(Address(0x1000)), nullptr);
  EXPECT_EQ(table.Size(), 0U);
}

}  // namespace
