#include "kavrone/uuid.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "kavrone/buffer.h"

namespace {

using kavrone::uuid;

uuid repeated(std::uint8_t byte) {
  uuid::bytes_t bytes;
  bytes.fill(byte);
  return uuid(bytes);
}

TEST(uuid, hexadecimal_text) {
  const uuid counting({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  const uuid mixed({0x0A, 0x00, 0x01, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09});
  struct text_case {
    uuid id;
    const char* separator;
    std::string text;
  } cases[] = {
      {counting, "-", "0112233-44556677-8899AABB-CCDDEEFF"},
      {counting, "", "011223344556677" "8899AABBCCDDEEFF"},
      {counting, "::", "0112233::44556677::8899AABB::CCDDEEFF"},
      {repeated(0x00), "-", "0000-0000-0000-0000"},
      {repeated(0x10), "-", "10101010-10101010-10101010-10101010"},
      {mixed, "-", "A01F0-0000-0000-0009"},
      {counting, nullptr, "011223344556677" "8899AABBCCDDEEFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id.to_string(c.separator), c.text);
}

TEST(uuid, base64_text) {
  EXPECT_EQ(repeated(0x00).to_base64(), "AAAAAAAAAAAAAAAAAAAAAA==");
  for (int i = 0; i < 50; ++i) {
    const uuid id;
    const std::string text = id.to_base64();
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
    const kavrone::buffer decoded = kavrone::buffer::from_base64(text);
    ASSERT_EQ(decoded.size(), 16u);
    EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().end(), decoded.data()));
  }
}

TEST(uuid, fresh_identifiers_are_random) {
  // 128 random bits each: a repeat, or a byte position that never changes over a
  // thousand draws, means the bytes are not coming from the random source.
  std::set<std::string> seen;
  std::array<std::set<std::uint8_t>, 16> values_at;
  for (int i = 0; i < 1000; ++i) {
    const uuid id;
    const std::string text = id.to_string("-");
    EXPECT_GE(text.size(), 19u);
    EXPECT_LE(text.size(), 35u);
    EXPECT_TRUE(seen.insert(text).second) << text;
    for (std::size_t b = 0; b < 16; ++b) values_at[b].insert(id.bytes()[b]);
  }
  for (std::size_t b = 0; b < 16; ++b) EXPECT_GT(values_at[b].size(), 100u) << "byte " << b;
}

// Makes every getrandom call of this process fail with ENOSYS.
bool deny_getrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

#if defined(__x86_64__)
TEST(uuid, failing_random_source_throws_instead_of_guessing) {
  // In a child, so that the filter does not outlive the test.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!deny_getrandom()) _exit(3);
    try {
      const uuid id;
      _exit(1);  // made an identifier without the random source
    } catch (const std::system_error& e) {
      _exit(e.code().value() == ENOSYS ? 0 : 2);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no seccomp, 1: no failure, 2: wrong failure";
}
#endif

}  // namespace
