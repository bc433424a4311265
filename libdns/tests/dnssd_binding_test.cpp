// The run-time binding of the DNS-SD client library: without the library every forwarding
// function gives its failure value and nothing is looked up; with a stand-in library first on
// the loader's path (a child run of this program), calls reach it and a missing entry point
// fails alone. The library is opened while statics initialise, so each case runs in a
// process that starts with the loader's path it needs.

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/dnssd_library.h"
#include "libdns/dnssd.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using namespace dns::dnssd;

// Its presence, not its value, tells a process that it is the child. Without it the child would
// start a child of its own, and so on without end.
constexpr const char* child_marker = "OLVANE_DNSSD_FAKE_CHILD";

// Gives "suite.name", the form the test filter takes. Call it only from a running test: outside
// one there is no current test info to read.
std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// In the first run: runs this test again in a child whose loader finds the stand-in library
// first, and gives true; the child's own run gives false and goes on with the test body.
bool ran_in_child_with_fake_library() {
  if (std::getenv(child_marker)) return false;
  const std::string folder = OLVANE_FAKE_DNSSD_DIR;
  // If the file were missing, the child's loader would go on to the rest of its path and might
  // find an installed library or none.
  EXPECT_EQ(::access((folder + "/" + library_file_name).c_str(), R_OK), 0)
      << "the stand-in must carry the file name the binding opens";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The old entry is left out because a second LD_LIBRARY_PATH in the environment would leave it
    // open which one counts. The 16 is the length of the prefix with its '='.
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
  }
  const char* old_path = std::getenv("LD_LIBRARY_PATH");
  env.push_back("LD_LIBRARY_PATH=" + folder + (old_path && *old_path ? ":" + std::string(old_path) : ""));
  env.push_back(std::string(child_marker) + "=1");
  std::vector<char*> envp;
  // These pointers reach into the strings of env, so env must be complete by now and must outlive
  // the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + current_test_name();
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has meaning only after a normal exit, so that is tested first; a child ended
  // by a signal also counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed: see its output above";
  return true;
}

const char* fake_journal() {
  // The binding's own handle is not reachable from here; the loader hands out the same module.
  void* module = ::dlopen(library_file_name, RTLD_NOW | RTLD_NOLOAD);
  if (!module) return "";
  // The close that follows only gives back the reference taken here. The binding still holds its
  // own, so the function can be called afterwards.
  auto* journal = reinterpret_cast<const char* (*)()>(::dlsym(module, "fake_dnssd_journal"));
  ::dlclose(module);
  return journal ? journal() : "";
}

void no_browse_reply(DNSServiceRef, DNSServiceFlags, std::uint32_t, DNSServiceErrorType, const char*, const char*,
                     const char*, void*) {}

TEST(dnssd_binding, without_the_library_every_entry_gives_its_failure_value_and_nothing_is_looked_up) {
  // With a real library present the calls below would reach it, so the failure values could not be
  // seen.
  if (detail::library_handle() != nullptr) GTEST_SKIP() << library_file_name << " is installed on this machine";
  constexpr DNSServiceErrorType fail = service_not_running;
  ASSERT_EQ(fail, -65563);

  DNSServiceRef ref = nullptr;
  DNSRecordRef record = nullptr;
  char text[64] = {};
  std::uint32_t size = 0;
  std::uint8_t value_length = 0;
  const void* value = nullptr;
  // The literal is split because a hex escape takes in each hex digit after it, and 'a' would
  // become part of "\x03". The record is 4 bytes, a length byte and "a=b"; sizeof would also count
  // the closing zero.
  const char txt[] = "\x03"
                     "a=b";

  EXPECT_EQ(DNSServiceAddRecord(ref, &record, 0, 1, 0, nullptr, 0), fail);
  EXPECT_EQ(DNSServiceBrowse(&ref, flag_share_connection, 0, "_ipp._tcp", "local.", no_browse_reply, nullptr), fail);
  EXPECT_EQ(DNSServiceConstructFullName(text, "a", "_ipp._tcp", "local."), fail);
  EXPECT_EQ(DNSServiceCreateConnection(&ref), fail);
  EXPECT_EQ(DNSServiceEnumerateDomains(&ref, 0, 0, nullptr, nullptr), fail);
  EXPECT_EQ(DNSServiceGetAddrInfo(&ref, 0, 0, protocol_ipv4_ipv6, "host.local.", nullptr, nullptr), fail);
  EXPECT_EQ(DNSServiceGetProperty("DaemonVersion", &size, &size), fail);
  EXPECT_EQ(DNSServiceNATPortMappingCreate(&ref, 0, 0, 0, 0, 0, 0, nullptr, nullptr), fail);
  EXPECT_EQ(DNSServiceProcessResult(ref), fail);
  EXPECT_EQ(DNSServiceQueryRecord(&ref, 0, 0, "a._ipp._tcp.local.", type_srv, class_in, nullptr, nullptr), fail);
  EXPECT_EQ(DNSServiceReconfirmRecord(0, 0, "a.local.", 1, class_in, 0, nullptr), fail);
  DNSServiceRefDeallocate(ref);
  // A descriptor has no room for an error code, so the failure value here is -1. Likewise the TXT
  // functions below give 0 or null where their result is a count, a length or a pointer.
  EXPECT_EQ(DNSServiceRefSockFD(ref), -1);
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, nullptr, "_ipp._tcp", nullptr, nullptr, 631, 0, nullptr, nullptr, nullptr),
            fail);
  EXPECT_EQ(DNSServiceRegisterRecord(ref, &record, flag_shared, 0, "h.local.", 1, class_in, 0, nullptr, 120, nullptr,
                                     nullptr),
            fail);
  EXPECT_EQ(DNSServiceRemoveRecord(ref, record, 0), fail);
  EXPECT_EQ(DNSServiceResolve(&ref, 0, 0, "a", "_ipp._tcp.", "local.", nullptr, nullptr), fail);
  EXPECT_EQ(DNSServiceUpdateRecord(ref, record, 0, 0, nullptr, 0), fail);
  // No output parameter was written.
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(record, nullptr);

  TXTRecordRef txt_ref;
  // Fills the record with a known byte, so that a create call that touched it would show.
  std::memset(&txt_ref, 0x5a, sizeof txt_ref);
  TXTRecordCreate(&txt_ref, sizeof text, text);
  EXPECT_EQ(static_cast<unsigned char>(txt_ref.private_data[0]), 0x5a) << "nothing happens";
  TXTRecordDeallocate(&txt_ref);
  EXPECT_EQ(TXTRecordContainsKey(4, txt, "a"), 0);
  EXPECT_EQ(TXTRecordGetBytesPtr(&txt_ref), nullptr);
  EXPECT_EQ(TXTRecordGetCount(4, txt), 0);
  EXPECT_EQ(TXTRecordGetItemAtIndex(4, txt, 0, sizeof text, text, &value_length, &value), fail);
  EXPECT_EQ(TXTRecordGetLength(&txt_ref), 0);
  EXPECT_EQ(TXTRecordGetValuePtr(4, txt, "a", &value_length), nullptr);
  EXPECT_EQ(TXTRecordRemoveValue(&txt_ref, "a"), fail);
  EXPECT_EQ(TXTRecordSetValue(&txt_ref, "a", 1, "b"), fail);

  // With no handle there is nothing to search, so none of the calls above may have tried a lookup.
  EXPECT_EQ(detail::lookup_count(), 0u);
}

// Passed as the context of a browse: it counts the replies and keeps the values of the latest one.
struct browse_seen {
  int replies = 0;
  DNSServiceFlags flags = 0;
  std::uint32_t interface_index = 0;
  std::string name, type, domain;
};

// The context must point to a browse_seen that lives as long as replies can come. The strings are
// copied, since the library's pointers need not stay valid after the callback.
void record_browse_reply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType,
                         const char* name, const char* type, const char* domain, void* context) {
  auto* seen = static_cast<browse_seen*>(context);
  ++seen->replies;
  seen->flags = flags;
  seen->interface_index = interface_index;
  seen->name = name;
  seen->type = type;
  seen->domain = domain;
}

TEST(dnssd_binding, calls_reach_the_library_with_their_arguments_and_each_entry_is_looked_up_once) {
  // The parent stops here with the child's verdict; what follows runs in the child alone.
  if (ran_in_child_with_fake_library()) return;
  ASSERT_NE(detail::library_handle(), nullptr) << "the stand-in library was not found";
  // Taken as a base because the counter covers the whole process. The test then makes seven calls
  // through six entry points, RefSockFD being called twice.
  const std::uint64_t before = detail::lookup_count();

  DNSServiceRef connection = nullptr;
  ASSERT_EQ(DNSServiceCreateConnection(&connection), 0);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(DNSServiceRefSockFD(connection), 4242);
  EXPECT_EQ(DNSServiceRefSockFD(connection), 4242);

  // With a shared connection the reference passed in is the connection itself, and the call
  // replaces it with one for the browse. Passing a copy keeps the connection's own reference
  // intact.
  DNSServiceRef sub = connection;
  browse_seen seen;
  ASSERT_EQ(DNSServiceBrowse(&sub, flag_share_connection, 3, "_ipp._tcp", "local.", record_browse_reply, &seen), 0);
  EXPECT_NE(sub, connection);
  EXPECT_EQ(seen.replies, 1);
  EXPECT_EQ(seen.flags, flag_add);
  EXPECT_EQ(seen.interface_index, 3u);
  EXPECT_EQ(seen.name, "Printer");
  EXPECT_EQ(seen.type, "_ipp._tcp");
  EXPECT_EQ(seen.domain, "local.");
  DNSServiceRefDeallocate(sub);
  // The library's own result passes through, whatever it is.
  EXPECT_EQ(DNSServiceRemoveRecord(connection, nullptr, 0), -65540);
  EXPECT_EQ(TXTRecordGetCount(9, "\x01x"), 7);

  // One entry per call, in order, with the arguments that arrived: 0x4000 is the shared connection
  // flag and 3 the interface index. RefSockFD appears twice although it is looked up once.
  EXPECT_STREQ(fake_journal(),
               "CreateConnection;RefSockFD;RefSockFD;Browse 0x4000 3 _ipp._tcp local.;RefDeallocate browse;"
               "RemoveRecord 0;TXTRecordGetCount 9;");
  // Six entry points, each looked up on its first call only.
  EXPECT_EQ(detail::lookup_count() - before, 6u);
}

// A failed lookup is not remembered, unlike a successful one, so the cost of a search returns with
// each call to a missing function.
TEST(dnssd_binding, an_entry_point_the_library_lacks_fails_alone_and_is_looked_up_on_every_call) {
  if (ran_in_child_with_fake_library()) return;
  ASSERT_NE(detail::library_handle(), nullptr) << "the stand-in library was not found";

  DNSServiceRef connection = nullptr;
  ASSERT_EQ(DNSServiceCreateConnection(&connection), 0);
  DNSRecordRef record = nullptr;
  // A single round would not tell a repeated lookup from a remembered failure; if it were
  // remembered, the difference would drop to 0 in the second round.
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t before = detail::lookup_count();
    EXPECT_EQ(DNSServiceRegisterRecord(connection, &record, flag_shared, 0, "h.local.", 1, class_in, 4, "\x7f\0\0\1",
                                       120, nullptr, nullptr),
              service_not_running);
    TXTRecordRef txt{};
    EXPECT_EQ(TXTRecordGetLength(&txt), 0);
    // The two are RegisterRecord and TXTRecordGetLength. The count is read before the RefSockFD
    // call, whose own first lookup in round 0 would otherwise make it 3.
    EXPECT_EQ(detail::lookup_count() - before, 2u) << "round " << round;
    // Its neighbours still work.
    EXPECT_EQ(DNSServiceRefSockFD(connection), 4242);
  }
  // The failing calls must leave the output parameter as it was.
  EXPECT_EQ(record, nullptr);
}

}  // namespace
