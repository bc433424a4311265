// The allocator under CLIPS: small blocks, the runs of whole chunks that large blocks take,
// and what it falls back to once the runs' share is used up.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" void* olvane_clips_malloc(std::size_t size);
extern "C" void olvane_clips_free(void* block);

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLIPS_MEMORY_TEST_PLAIN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CLIPS_MEMORY_TEST_PLAIN 1
#endif

struct block {
  unsigned char* data;
  std::size_t size;
  unsigned char fill;
};

// Takes a block of every size in `sizes`, each filled with its own byte.
std::vector<block> take(const std::vector<std::size_t>& sizes, unsigned char first_fill) {
  std::vector<block> out;
  for (const std::size_t size : sizes) {
    auto* data = static_cast<unsigned char*>(olvane_clips_malloc(size));
    const auto fill = static_cast<unsigned char>(first_fill + out.size());
    if (data != nullptr) std::memset(data, fill, size);
    out.push_back({data, size, fill});
  }
  return out;
}

// Whether every block still holds its own byte throughout: none overlaps another.
bool intact(const std::vector<block>& blocks) {
  for (const block& b : blocks) {
    if (b.data == nullptr) return false;
    for (std::size_t i = 0; i < b.size; ++i) {
      if (b.data[i] != b.fill) return false;
    }
  }
  return true;
}

void give_back(const std::vector<block>& blocks) {
  for (const block& b : blocks) olvane_clips_free(b.data);
}

// An environment's tables (symbols, alpha memories, facts, patterns, numbers) beside small
// blocks and blocks between the two kinds.
const std::vector<std::size_t> environment_like = {508472, 508472, 129848, 129848, 65528, 65528, 65528, 65528,
                                                   24,     200,    512,    513,    4000,   32767, 32768, 1 << 20};

#if !defined(CLIPS_MEMORY_TEST_PLAIN)
TEST(ClipsMemory, AFreedRunIsTheNextRunOfItsLength) {
  // An environment made and destroyed over and over does not take new memory each time.
  void* first = olvane_clips_malloc(200000);
  ASSERT_NE(first, nullptr);
  olvane_clips_free(first);
  void* other_length = olvane_clips_malloc(300000);
  void* same_length = olvane_clips_malloc(200000);
  EXPECT_EQ(same_length, first);
  EXPECT_NE(other_length, first);
  olvane_clips_free(same_length);
  olvane_clips_free(other_length);
}
#endif

TEST(ClipsMemory, BlocksOfEveryKindKeepTheirContentThroughReuse) {
  const std::vector<block> first = take(environment_like, 1);
  EXPECT_TRUE(intact(first));
  give_back(first);
  // The second environment's tables take what the first gave back.
  const std::vector<block> second = take(environment_like, 64);
  const std::vector<block> third = take(environment_like, 128);
  EXPECT_TRUE(intact(second));
  EXPECT_TRUE(intact(third));
  give_back(second);
  give_back(third);
}

// Last: it uses up the runs' share for the rest of the process.
TEST(ClipsMemory, RunsPastTheirShareComeFromMallocAndGoBackToIt) {
  // 40 MiB of runs at once: more than their share of the stretch.
  const std::vector<std::size_t> sizes(80, std::size_t{512} * 1024);
  const std::vector<block> blocks = take(sizes, 3);
  EXPECT_TRUE(intact(blocks));
  give_back(blocks);
  const std::vector<block> again = take(sizes, 7);
  EXPECT_TRUE(intact(again));
  give_back(again);
}

}  // namespace
