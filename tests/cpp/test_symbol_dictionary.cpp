/*
 * Runs a symbol dictionary side by side with an ordered map and compares the two step by step. A
 * token goes through feed, which looks it up, inserts it if absent and counts it, while Model
 * keeps the expected code and count; expect_matches then compares the final contents. The
 * parameterised test varies the order of arrival, and the others cover batched lookup, clearing
 * and where memory is allocated. An insertion has a fixed order: find, prepare_insert,
 * commit_growth, insert, increment.
 */
#include "rlbwt/symbol_dictionary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "allocation_hooks.hpp"

namespace {

using lumo::rlbwt::SymbolDictionary;

struct Model {
  std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> symbols;  // code, count
  // Sums the counts of symbols strictly smaller than token, which need not be present itself. With
  // 3 counted twice and 5 once, below(5) is 2 and below(6) is 3.
  std::uint64_t below(std::int64_t token) const {
    std::uint64_t total = 0;
    for (auto it = symbols.begin(); it != symbols.end() && it->first < token; ++it) {
      total += it->second.second;
    }
    return total;
  }
};

// One token the way the row step feeds it: look up, prepare, commit, insert, count.
void feed(SymbolDictionary& dictionary, Model& model, std::int64_t token) {
  // A miss still yields a usable place: count_below and the insertion both take it.
  SymbolDictionary::Place place = dictionary.find(token);
  const auto known = model.symbols.find(token);
  ASSERT_EQ(place.found, known != model.symbols.end()) << token;
  ASSERT_EQ(dictionary.count_below(place), model.below(token)) << token;
  if (place.found) {
    ASSERT_EQ(place.code, known->second.first);
  } else {
    SymbolDictionary::Growth growth;
    dictionary.prepare_insert(place, growth);
    dictionary.commit_growth(growth);
    // Codes follow the order of first arrival, so the next one is the number of symbols before
    // this insertion.
    const auto code = static_cast<std::uint32_t>(model.symbols.size());
    // increment needs the place of the new entry, which insert returns, not the place of the
    // failed lookup.
    place = dictionary.insert(place, token, code);
    // The count starts at 0 because the lines shared with known tokens add the first occurrence.
    model.symbols[token] = {code, 0};
  }
  dictionary.increment(place);
  model.symbols[token].second += 1;
}

void expect_matches(const SymbolDictionary& dictionary, const Model& model) {
  const std::vector<SymbolDictionary::Entry> entries = dictionary.entries_in_order();
  // Equal sizes are asserted first, so the map iterator in the loop cannot run past the end.
  ASSERT_EQ(entries.size(), model.symbols.size());
  ASSERT_EQ(dictionary.size(), model.symbols.size());
  auto it = model.symbols.begin();
  for (const SymbolDictionary::Entry& entry : entries) {
    EXPECT_EQ(entry.symbol, it->first);
    EXPECT_EQ(entry.code, it->second.first);
    EXPECT_EQ(entry.count, it->second.second);
    ++it;
  }
}

struct Pattern {
  const char* name;
  std::int64_t (*next)(std::mt19937_64&, std::int64_t step);
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes.
void PrintTo(const Pattern& p, std::ostream* out) { *out << p.name; }

class DictionaryPattern : public ::testing::TestWithParam<Pattern> {};

// New symbols arriving at the top, at the bottom, in the middle and at random, with
// repeats in between, cover block appends, prepends and splits; every lookup and
// every count of smaller tokens is checked against an ordered map.
TEST_P(DictionaryPattern, AgreesWithAnOrderedMap) {
  std::mt19937_64 rng(7);
  SymbolDictionary dictionary;
  Model model;
  for (std::int64_t step = 0; step < 3000; ++step) {
    feed(dictionary, model, GetParam().next(rng, step));
    // A fatal assertion returns from feed alone, so the loop must stop here itself.
    if (HasFatalFailure()) return;
  }
  expect_matches(dictionary, model);
  // Every value between and around the symbols, present or not.
  for (std::int64_t probe : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                             std::int64_t{1}, std::numeric_limits<std::int64_t>::max()}) {
    const SymbolDictionary::Place place = dictionary.find(probe);
    EXPECT_EQ(place.found, model.symbols.count(probe) == 1);
    EXPECT_EQ(dictionary.count_below(place), model.below(probe));
  }
  for (const auto& [symbol, value] : model.symbols) {
    for (std::int64_t delta : {-1, 0, 1}) {
      std::int64_t probe = 0;
      // The smallest 64-bit value has no lower neighbour and the largest no upper one; those
      // probes are skipped instead of overflowing.
      if (__builtin_add_overflow(symbol, delta, &probe)) continue;
      EXPECT_EQ(dictionary.count_below(dictionary.find(probe)), model.below(probe)) << probe;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, DictionaryPattern,
    ::testing::Values(
        Pattern{"ascending", [](std::mt19937_64& rng, std::int64_t step) {
                  // About one step in three draws from 0 to step / 3 and the rest use step itself,
                  // a new largest symbol. The + 1 keeps the modulus above zero in the first three
                  // steps.
                  return rng() % 3 == 0 ? static_cast<std::int64_t>(rng() % (step / 3 + 1)) : step;
                }},
        Pattern{"descending", [](std::mt19937_64& rng, std::int64_t step) {
                  return rng() % 3 == 0 ? -static_cast<std::int64_t>(rng() % (step / 3 + 1)) : -step;
                }},
        Pattern{"interleaved", [](std::mt19937_64&, std::int64_t step) {
                  // The sequence 0, -1, 2, -3, 4 adds in turn above the largest and below the
                  // smallest symbol so far.
                  return step % 2 == 0 ? step : -step;  // both ends, then the middle repeats
                }},
        Pattern{"random", [](std::mt19937_64& rng, std::int64_t) {
                  // Spread over the whole signed range, both extremes included.
                  const std::uint64_t pick = rng() % 1200;
                  if (pick == 0) return std::numeric_limits<std::int64_t>::min();
                  if (pick == 1) return std::numeric_limits<std::int64_t>::max();
                  // The product wraps modulo 2^64, and since the factor is odd, different picks
                  // give different tokens. With 1200 picks for 3000 steps, repeats are certain.
                  return static_cast<std::int64_t>(pick * 0x9E3779B97F4A7C15ull);
                }},
        Pattern{"middle", [](std::mt19937_64&, std::int64_t step) {
                  // Gives 0, 100000, 1, 99999, 2, so from the third token on every insertion lands
                  // between two existing symbols.
                  return step % 2 == 0 ? step / 2 : 100000 - step / 2;  // gap closing inward
                }}),
    [](const ::testing::TestParamInfo<Pattern>& info) { return std::string(info.param.name); });

// Dictionaries of different sizes (an empty one included) looked up together: each
// place must be the one a lookup of that dictionary alone finds, so no search takes
// another's bounds or token, also past the lockstep group of 32.
TEST(SymbolDictionary, LookupsOfSeveralDictionariesAgreeWithEachAlone) {
  constexpr std::uint32_t kDictionaries = 37;
  std::mt19937_64 rng(11);
  std::vector<SymbolDictionary> dictionaries(kDictionaries);
  std::vector<Model> models(kDictionaries);
  // Starting at 1 leaves dictionary 0 empty.
  for (std::uint32_t d = 1; d < kDictionaries; ++d) {
    // The spread grows from 41 for d = 1 (tokens -20 to 20) to 51841 for d = 36, so the searches
    // differ in length.
    const std::int64_t spread = 1 + static_cast<std::int64_t>(d * d * 40);
    for (std::uint32_t i = 0; i < 60 * d; ++i) {
      feed(dictionaries[d], models[d], static_cast<std::int64_t>(rng() % spread) - spread / 2);
      if (HasFatalFailure()) return;
    }
  }
  std::vector<const SymbolDictionary*> pointers;
  // The vector is never resized after its construction, so these pointers stay valid.
  for (const SymbolDictionary& dictionary : dictionaries) pointers.push_back(&dictionary);
  std::vector<std::int64_t> tokens(kDictionaries);
  std::vector<SymbolDictionary::Place> places(kDictionaries);
  for (int round = 0; round < 200; ++round) {
    for (std::uint32_t d = 0; d < kDictionaries; ++d) {
      const auto& symbols = models[d].symbols;
      // The emptiness test comes first because the modulus below would otherwise be zero.
      if (!symbols.empty() && rng() % 2 == 0) {
        tokens[d] = std::next(symbols.begin(), static_cast<long>(rng() % symbols.size()))->first;
      } else {
        tokens[d] = static_cast<std::int64_t>(rng() % 200000) - 100000;
      }
    }
    // Five lookups stay below one group of 32; 37 fill a group and leave five over.
    const auto count = static_cast<std::uint32_t>(round % 3 == 0 ? 5 : kDictionaries);
    SymbolDictionary::find_each(pointers.data(), tokens.data(), places.data(), count);
    for (std::uint32_t d = 0; d < count; ++d) {
      const SymbolDictionary::Place alone = dictionaries[d].find(tokens[d]);
      const SymbolDictionary::Place& together = places[d];
      ASSERT_EQ(together.found, models[d].symbols.count(tokens[d]) == 1) << d << " " << tokens[d];
      // Block and index must agree for missing tokens too, since a place found in a batch can
      // serve an insertion.
      ASSERT_EQ(together.block, alone.block) << d;
      ASSERT_EQ(together.index, alone.index) << d;
      if (together.found) ASSERT_EQ(together.code, models[d].symbols.at(tokens[d]).first) << d;
      ASSERT_EQ(dictionaries[d].count_below(together), models[d].below(tokens[d])) << d;
    }
  }
}

TEST(SymbolDictionary, ClearReleasesEverything) {
  SymbolDictionary dictionary;
  Model model;
  // 101 is prime, so the 100 products are distinct and arrive out of order: 0, 7, 14, up to 98,
  // then 4.
  for (std::int64_t token = 0; token < 100; ++token) feed(dictionary, model, token * 7 % 101);
  EXPECT_GT(dictionary.storage_bytes(), 100 * sizeof(SymbolDictionary::Entry));
  dictionary.clear();
  EXPECT_EQ(dictionary.storage_bytes(), 0u);
  EXPECT_EQ(dictionary.size(), 0u);
  EXPECT_FALSE(dictionary.find(7).found);
  EXPECT_EQ(dictionary.count_below(dictionary.find(7)), 0u);
}

// The insertion itself never allocates: everything comes from prepare_insert, and a
// failed preparation changes no figure.
TEST(SymbolDictionary, OnlyThePreparationAllocates) {
  SymbolDictionary dictionary;
  Model model;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 600; ++i) {
    const auto token = static_cast<std::int64_t>(rng() % 5000);
    SymbolDictionary::Place place = dictionary.find(token);
    if (!place.found) {
      const std::uint64_t bytes = dictionary.storage_bytes();
      SymbolDictionary::Growth failed;
      // Set to 0 for the failing attempt and back to -1 after it. The catch is empty because a
      // preparation that needs no memory does not throw.
      allocation_hooks::allocations_before_failure = 0;
      try {
        dictionary.prepare_insert(place, failed);
      } catch (const std::bad_alloc&) {
      }
      allocation_hooks::allocations_before_failure = -1;
      ASSERT_EQ(dictionary.storage_bytes(), bytes);
      SymbolDictionary::Growth growth;
      // The same place is used again, which is valid only because the failed attempt left the
      // dictionary unchanged.
      dictionary.prepare_insert(place, growth);
      allocation_hooks::counted_allocations = 0;
      allocation_hooks::counting_allocations = true;
      dictionary.commit_growth(growth);
      place = dictionary.insert(place, token, static_cast<std::uint32_t>(model.symbols.size()));
      dictionary.increment(place);
      // Counting stops before the assertion and the map insertion, which may allocate themselves.
      allocation_hooks::counting_allocations = false;
      ASSERT_EQ(allocation_hooks::counted_allocations, 0u);
      // The right side is evaluated before operator[] adds the key, so the code matches the one
      // given to insert. The count is 1 because increment has already run.
      model.symbols[token] = {static_cast<std::uint32_t>(model.symbols.size()), 1};
    } else {
      dictionary.increment(place);
      model.symbols[token].second += 1;
    }
  }
  expect_matches(dictionary, model);
}

}  // namespace
