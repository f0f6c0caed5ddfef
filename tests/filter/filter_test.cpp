/*
 * Tests a word filter on mixed Chinese and ASCII text and on the built-in word lists. Words enter
 * and leave the store by Load, AddWord and RemoveWord, and a Sync follows before a test counts on
 * the searches seeing the change. IsClean, FindFirst, FindAll and Replace then run on text that
 * holds the words in other cases or inside longer runs.
 */
#include "platform/filter/filter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = filter::Filter::New();
    // Six lines make five words: the empty line is skipped, and the CR after "bad" is not part of
    // the word.
    EXPECT_EQ(f->Load("坏人\n坏人坏事\nbad\r\n\nbad word\n赌博"), 5u);
    f->Sync();
  }
  std::shared_ptr<filter::Filter> f;
};

TEST_F(FilterTest, MixedChineseAndAscii) {
  EXPECT_TRUE(f->IsClean("今天天气很好, good day"));
  EXPECT_FALSE(f->IsClean("他是BAD人"));
  auto first = f->FindFirst("hello 坏人坏事 and Bad word");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->word, "坏人坏事");  // the longest word at the first place
  EXPECT_EQ(first->offset, 6u);
  std::vector<std::string> all;
  for (auto& m : f->FindAll("hello 坏人坏事 and Bad word, 赌博坏人")) all.push_back(m.word);
  // A match is reported as the text spells it, and the 坏人 inside 坏人坏事 is not reported again.
  EXPECT_EQ(all, (std::vector<std::string>{"坏人坏事", "Bad word", "赌博", "坏人"}));
  // One mask for each code point, not each byte: 坏人 is six bytes and becomes "**".
  EXPECT_EQ(f->Replace("a坏人b BAD 赌博!", "*"), "a**b *** **!");
  EXPECT_EQ(f->Replace("干净的文本 clean", "*"), "干净的文本 clean");
}

TEST_F(FilterTest, AddAndRemoveWords) {
  f->AddWord("新词");
  f->RemoveWord("bad");
  f->Sync();
  EXPECT_FALSE(f->IsClean("有新词"));
  EXPECT_TRUE(f->IsClean("not bad"));
  EXPECT_FALSE(f->IsClean("a bad word"));  // the longer word stays
  EXPECT_TRUE(f->Stored("新词"));
  EXPECT_FALSE(f->Stored("bad"));
}

TEST_F(FilterTest, NoMatchInsideACodePoint) {
  // "\xe5\x9d\x8f" is 坏; a word made of the tail bytes of a code point must not match inside it.
  f->AddWord("\x9d\x8f");
  f->Sync();
  EXPECT_TRUE(f->IsClean("\xe5\x9d\x8f"));
}

TEST_F(FilterTest, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        f->AddWord("w" + std::to_string(t) + "x" + std::to_string(i));
        // 坏人 was synced in SetUp, so it must be found however far the writers have got.
        EXPECT_FALSE(f->IsClean("坏人"));
      }
    });
  }
  for (auto& th : threads) th.join();
  f->Sync();
  EXPECT_FALSE(f->IsClean("aw2x199b"));
  // The thread number in each word keeps the three sets of 200 apart; SetUp loaded the other five.
  EXPECT_EQ(f->StoreSize(), 5u + 600u);
}

TEST(BuiltinLists, NineListsAllLoaded) {
  auto f = filter::Filter::New();
  ASSERT_EQ(filter::BuiltinLists().size(), 9u);
  for (auto list : filter::BuiltinLists()) f->Load(list);
  f->Sync();
  for (auto list : filter::BuiltinLists()) {
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find('\n', start);
      // The last line may have no newline; start then passes the end of the list and the loop
      // stops.
      if (end == std::string_view::npos) end = list.size();
      const std::string word(list.substr(start, end - start));
      if (!word.empty()) {
        EXPECT_TRUE(f->Stored(word)) << word;
        EXPECT_FALSE(f->IsClean("x" + word + "y")) << word;
      }
      start = end + 1;
    }
  }
}

}  // namespace
