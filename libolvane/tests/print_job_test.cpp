// The print job: built from its parts and from records, its check, its table (foreign key to
// the user, indexes, archive) as the sqlite3 shell and python's msgpack see it, the tidying
// of old jobs, the synchronisation entries with their typed events and waits, the document
// path, and the ticket equality that job equality rests on.
#include "libolvane/print_job.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/await.h"
#include "libolvane/class_setup.h"
#include "libolvane/trash.h"
#include "libolvane/user.h"
#include "loop_support.h"
#include "program_peer.h"

namespace olvane::print {
namespace {

using kavrone::any;
using kavrone::error_t;
using kavrone::ip::address;
namespace db = kavrone::database;
namespace fs = std::filesystem;
using nif = kavrone::machine::nif;

any parse(const std::string& text) { return kavrone::json::inflate(text); }

// The address text doubles as the interface name, so an interface is recognised by its address
// alone. With up false the flags are plain zero, not merely without the up bit.
nif interface_at(const char* ip, bool up = true) {
  nif n;
  n.name = ip;
  n.ip_address = address(ip);
  n.flags = up ? static_cast<std::uint32_t>(nif::up) : 0u;
  return n;
}

// An empty listen list restricts nothing: the first row of built_from_parts passes none and still
// gets 10.0.0.5. Once the list has entries, an interface that is missing from it is passed over.
olvane::host host_with(std::vector<nif> nifs, std::vector<nif> listen = {}) {
  kavrone::machine m("printhost");
  m.set_nifs(std::move(nifs));
  olvane::host h(m);
  h.set_listen_addresses(std::move(listen));
  return h;
}

// The user constructor takes no oid, so it is set afterwards; the job copies it into source_oid
// and the foreign key needs it to match a stored user. The guid is derived from the name, so two
// senders of one name share it.
print::source sender(std::uint64_t oid, const char* name, const char* domain, const char* from = "10.1.2.3") {
  print::source s{olvane::user("system", domain, name, name, std::string("guid-") + name), address(from)};
  s.user.oid = oid;
  return s;
}

// Each row builds a job from a host's interfaces and a sender, checks the fields derived from
// them, then sends the job through its record and back. The rows differ only in what decides the
// URI host, the id and the owner.
TEST(print_job, built_from_parts) {
  struct row {
    const char* label;
    std::vector<nif> nifs;
    std::vector<nif> listen;
    std::uint64_t oid;
    const char* domain;
    // The address chosen for the resource URI, as text; it is empty when no interface qualifies,
    // and the job is still built and still passes the integrity check.
    const char* uri_host;
    // The id is the low 32 bits of the oid. The second row's oid 4294967297 is 2^32 + 1, so its id
    // is 1, while 7 and 12 stay as they are.
    std::uint32_t id;
    const char* owner;
  };
  // The one interface that qualifies stands last in its rows, so code that simply took the first
  // interface would fail them.
  const nif enabled = interface_at("10.0.0.5");
  const row rows[] = {
      {"IPv6, link-local and loopback are passed over",
       {interface_at("2001:db8::5"), interface_at("169.254.3.4"), interface_at("127.0.0.1"), enabled},
       {},
       7,
       "",
       "10.0.0.5",
       7,
       "alice"},
      {"an interface that is down, or not among the listen addresses, is passed over",
       {interface_at("10.0.0.9", false), interface_at("10.0.0.7"), enabled},
       {enabled},
       4294967297,
       "corp",
       "10.0.0.5",
       1,
       "alice@corp"},
      {"no usable interface leaves the host empty",
       {interface_at("0.0.0.0"), interface_at("127.0.0.1"), interface_at("::1")},
       {},
       12,
       "",
       "",
       12,
       "alice"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ipp::job::options ticket;
    ticket.copies(3);
    const job j(r.oid, "system", host_with(r.nifs, r.listen), 9631, sender(21, "alice", r.domain), 33, ticket,
                "doc.pdf");
    EXPECT_EQ(j.resource().scheme, "ipp");
    EXPECT_EQ(j.resource().host, r.uri_host);
    EXPECT_EQ(j.resource().port, 9631);
    // The path carries the whole 64-bit oid, not the shortened id: the second row has
    // /jobs/4294967297 beside the id 1.
    EXPECT_EQ(j.resource().path, "/jobs/" + std::to_string(r.oid));
    EXPECT_EQ(j.id(), r.id);
    EXPECT_EQ(j.owner(), r.owner);
    EXPECT_TRUE(j.changed);  // the owner was "anonymous" before
    EXPECT_EQ(j.source_oid, 21u);
    EXPECT_EQ(j.source_address, address("10.1.2.3"));
    EXPECT_EQ(j.dest, 33u);
    EXPECT_EQ(j.options.copies(), 3);

    // The record builds the same job again, and is a valid one.
    const any record = j.to_any();
    EXPECT_TRUE(job::integrity_check(record)) << kavrone::json::deflate(record);
    // The oid is passed beside the record, as it decides the id. Job equality leaves out details
    // such as ticket margins, so the two records are compared as well, and then the derived id and
    // resource.
    const job back(r.oid, record);
    EXPECT_TRUE(back == j);
    EXPECT_EQ(back.to_any(), record);
    EXPECT_EQ(back.id(), r.id);
    EXPECT_EQ(back.resource().to_string(), j.resource().to_string());
  }
}

TEST(print_job, reads_records_as_they_come) {
  // The record mixes types on purpose: an oid as a string, a destination that is no number, a file
  // name that is a number. The constructor converts what it can and refuses nothing; refusing is
  // left to integrity_check.
  const job j(4294967298, parse(R"({"id": 99, "state": 9, "owner": "bob", "provider": "system",
      "source": {"oid": "21", "address": [10, 0, 0, 1]}, "dest": "x",
      "options": {"name": "it's \"q\"", "media": {"name": "na_letter_8.5x11in"}},
      "actual": {"state": 5, "pages": 4}, "filename": 12})"));
  // The id comes from the oid given to the constructor and not from the record's 99: 4294967298
  // less 2^32 is 2.
  EXPECT_EQ(j.id(), 2u);
  EXPECT_EQ(j.state(), ipp::job::state_t::completed);
  EXPECT_EQ(j.owner(), "bob");
  EXPECT_EQ(j.source_oid, 21u);
  EXPECT_EQ(j.source_address, address("10.0.0.1"));
  // Text that is no number reads as zero, whereas the source oid "21" above was converted to 21.
  EXPECT_EQ(j.dest, 0u);
  // A stored ticket reads missing keys as zero: no copies, no fit to page.
  EXPECT_EQ(j.options.copies(), 0);
  EXPECT_FALSE(j.options.fit_to_page());
  // Both kinds of quote in the ticket's name turn into underscores while the spaces stay, so it's
  // "q" becomes it_s _q_.
  EXPECT_EQ(j.options.name(), "it_s _q_");
  EXPECT_EQ(j.actual.state(), ipp::job::state_t::processing);
  EXPECT_EQ(j.actual.pages(), 4);
  EXPECT_EQ(j.filename, "12");

  // A null record still builds a job, with zero and empty fields. Its own record then fails the
  // check, so a job that can be constructed is not necessarily one that can be stored.
  const job empty(0, any());
  EXPECT_EQ(empty.source_oid, 0u);
  EXPECT_EQ(empty.provider, "");
  EXPECT_FALSE(job::integrity_check(empty.to_any()));
}

TEST(print_job, integrity_check) {
  const char* good = R"({"table": "job", "oid": 3, "created": 0, "modified": 0, "created_logical": 1,
      "modified_logical": 1, "tags": [], "provider": "system", "source": {"oid": 21, "address": [10, 0, 0, 1]},
      "dest": 33})";
  // The failing rows each change one member of this record, so they prove something only if it
  // passes unchanged; hence the assertion that stops the test.
  ASSERT_TRUE(job::integrity_check(parse(good)));
  struct row {
    const char* path;  // member, or "source.<member>"
    const char* json;  // "" removes it
  };
  const row failing[] = {
      {"dest", "0"},           {"dest", R"("33")"},         {"dest", ""},
      {"provider", R"("")"},   {"provider", ""},            {"provider", "1"},
      {"source.oid", "0"},     {"source.oid", R"("21")"},   {"source", "[]"},
      {"source.address", ""},  {"source.address", "[10, 0, 0]"}, {"table", R"("host")"},
      {"modified", "1.5"},
  };
  for (const auto& r : failing) {
    // The record is parsed afresh for each row, so one row's damage does not carry over and hide
    // what the next one tests.
    any record = parse(good);
    const std::string path = r.path;
    any* at = &record;
    std::string member = path;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix has 7 characters: "source.oid" becomes the member "oid" inside the source. Plain
    // "source" does not match and is replaced as a whole.
    if (path.rfind("source.", 0) == 0) {
      at = &record["source"];
      member = path.substr(7);
    }
    // Only a C string of no characters means removal. The JSON empty string is two quote
    // characters, so it takes the first branch and is stored as a value. The value is wrapped in
    // an object and taken out again, so that the parser is handed an object even for a bare
    // number.
    if (*r.json) {
      (*at)[member] = parse(std::string("{\"v\": ") + r.json + "}")["v"];
    } else {
      at->erase(member);
    }
    EXPECT_FALSE(job::integrity_check(record)) << r.path << " = " << r.json;
  }
}

// Ticket equality: what the client asked for counts; margins and media sizes do not.
TEST(print_job, ticket_equality) {
  struct row {
    const char* label;
    // A plain function pointer is enough because the lambdas in the rows capture nothing. Each one
    // receives a default ticket and alters what its label names.
    void (*change)(ipp::job::options&);
    bool equal;
  };
  const row rows[] = {
      {"margins", [](ipp::job::options& o) { o.margins(ipp::margins(1, 2, 3, 4)); }, true},
      {"media class, type and sizes",
       [](ipp::job::options& o) {
         // Everything except the name starts from A4, and a margin entry and another tag are
         // added. The name is the default ticket's letter, so the tickets are equal only if the
         // comparison of media looks at the name and ignores the rest. The row "media name" is the
         // opposite case.
         ipp::media m = ipp::media::a4();
         m.name = ipp::media::letter().name;
         m.margins.push_back(ipp::margins(7, 7, 7, 7));
         m.tag = 99;
         o.media(m);
       },
       true},
      {"bpp", [](ipp::job::options& o) { o.bpp(8); }, false},
      {"fit_to_page", [](ipp::job::options& o) { o.fit_to_page(false); }, false},
      {"name in another letter case", [](ipp::job::options& o) { o.set_name("Untitled"); }, false},
      {"format", [](ipp::job::options& o) { o.format("application/PDF"); }, false},
      {"media name", [](ipp::job::options& o) { o.media(ipp::media::a4()); }, false},
      {"copies", [](ipp::job::options& o) { o.copies(2); }, false},
      {"side", [](ipp::job::options& o) { o.side(ipp::side_t::two_sided_long_edge); }, false},
  };
  const job base(7, "system", host_with({interface_at("10.0.0.5")}), 9631, sender(21, "alice", ""), 33, {},
                 "doc.pdf");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ipp::job::options changed;
    r.change(changed);
    EXPECT_EQ(changed == ipp::job::options(), r.equal);
    // The comparison is made both ways round, since an operator could treat its left and right
    // sides differently.
    EXPECT_EQ(ipp::job::options() == changed, r.equal);
    // The copy differs from the base in its ticket only, so job equality must give the same answer
    // as ticket equality for each row.
    job other = base;
    other.options = changed;
    EXPECT_EQ(other == base, r.equal);
  }
  job moved = base;
  moved.dest = 34;
  EXPECT_FALSE(moved == base);
}

TEST(print_job, the_document_path_takes_one_plain_name_only) {
  const kavrone::path spool("/var/spool/olvane");
  job j;
  j.filename = "temp.pdf";
  EXPECT_EQ(j.absolute_path(spool).string(), "/var/spool/olvane/temp.pdf");
  EXPECT_EQ(j.absolute_path(kavrone::path::app_data()), kavrone::path::app_data() + kavrone::path("temp.pdf"));
  // A refused name gives an empty path. The list covers a slash at the start, in the middle and at
  // the end, the two dot names, and no name at all; an empty name must not yield the folder
  // itself.
  for (const std::string name : {"../x", "a/b", "/etc/passwd", ".", "..", "", "x/", "a\\b/.."}) {
    j.filename = name;
    EXPECT_TRUE(j.absolute_path(spool).empty()) << '"' << name << '"';
  }
  // The length counts 5 characters for a.pdf, 1 for the NUL and 8 for the rest. Without it the
  // literal would end at the NUL and the name would be an ordinary one that is accepted.
  j.filename = std::string("a.pdf\0/../../x", 14);  // what a C call would cut at the NUL
  EXPECT_TRUE(j.absolute_path(spool).empty());
  j.filename = "..hidden";  // a name that merely starts with dots is a name
  EXPECT_EQ(j.absolute_path(spool).string(), "/var/spool/olvane/..hidden");
}

TEST(print_job, documents_are_opened_and_removed_beneath_the_spool_folder_only) {
  // The process id keeps runs side by side out of each other's folder, and the removal that
  // follows clears what an earlier run with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("olvane-spool-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "spool");
  const auto write = [](const fs::path& p) { std::ofstream(p) << "%PDF"; };
  write(root / "spool" / "a.pdf");
  write(root / "outside.pdf");
  // The link has a plain name and lies inside the spool folder, so the check of the name alone
  // would let it through. Only opening and removing can notice that it leads outside.
  fs::create_symlink(root / "outside.pdf", root / "spool" / "out.pdf");
  const kavrone::path spool((root / "spool").string());

  job j;
  j.filename = "out.pdf";
  EXPECT_FALSE(j.open_document(spool, "rb"));
  EXPECT_FALSE(j.remove_document(spool));
  EXPECT_TRUE(fs::exists(root / "outside.pdf"));
  // This looks at the link itself, where exists() would follow it to the target. The refused
  // removal must leave both in place.
  EXPECT_TRUE(fs::is_symlink(root / "spool" / "out.pdf"));
  j.filename = "../outside.pdf";
  EXPECT_FALSE(j.open_document(spool, "rb"));
  EXPECT_FALSE(j.remove_document(spool));
  EXPECT_TRUE(fs::exists(root / "outside.pdf"));

  j.filename = "a.pdf";
  EXPECT_TRUE(j.open_document(spool, "rb"));
  EXPECT_TRUE(j.remove_document(spool));
  EXPECT_FALSE(fs::exists(root / "spool" / "a.pdf"));
  EXPECT_FALSE(j.remove_document(spool));  // already gone
  // The checks above are all EXPECT, which do not end the test, so a failed one still reaches this
  // clean-up.
  fs::remove_all(root);
}

// --- in the database ----------------------------------------------------------------------

void drain() {
  // Events are delivered by the loop and not by the call that causes them. Several passes let an
  // event whose handling queues another one finish too; nowait keeps a pass from blocking when
  // nothing is pending. The tests drain before they read or clear heard.
  for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
}

// Each test gets a newly opened database with the tables set up, and listeners that write the job
// and trash events into heard as short texts. Comparing that list checks which events came, how
// many and in what order.
class stored_jobs : public ::testing::Test {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("olvane-job-test-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    file = (folder / "data.sqlite").string();
    // The virtual on_disk() is asked here and not in a constructor, where the derived class's
    // override would not yet apply.
    ASSERT_TRUE(manager.open(on_disk() ? file : ":memory:"));
    ASSERT_EQ(setup_database(), error_t::ok);
    // Whatever the set-up queued is delivered before the listeners exist, so heard starts without
    // it.
    drain();
    created = listen_create<job>([this](const job& j) { heard.push_back("create " + std::to_string(j.oid)); });
    // The states are written as numbers, before and after: a job that goes from 3 to processing
    // reads "state 3->5".
    updated = listen_update<job>([this](const job& before, const job& after) {
      heard.push_back("update " + std::to_string(after.oid) + " state " +
                      std::to_string(static_cast<int>(before.state())) + "->" +
                      std::to_string(static_cast<int>(after.state())));
    });
    deleted = listen_delete<job>([this](const job& j) { heard.push_back("delete " + std::to_string(j.oid)); });
    // The entry shows the trash record's own oid first, then the type and oid of what was deleted:
    // "trash 3 job 40".
    trashed = listen_create<trash>([this](const trash& t) {
      heard.push_back("trash " + std::to_string(t.oid) + " " + t.type + " " + std::to_string(t.ooid));
    });
  }
  // Pending events are delivered while the listeners and the database are still there; then the
  // database is closed and its folder removed. A test may have closed the manager itself, hence
  // the question.
  void TearDown() override {
    drain();
    if (manager.is_open()) manager.close();
    fs::remove_all(folder);
  }

  // A job's source refers to a user row, so a test stores the user first and passes on the oid
  // that insert() has set. EXPECT is used because the ASSERT macros return without a value and
  // cannot stand in a function that returns one.
  std::uint64_t stored_user(const char* name) {
    olvane::user u("system", "", name, name, std::string("guid-") + name);
    u.created_logical = u.modified_logical = 1;
    EXPECT_EQ(u.insert(), error_t::ok);
    return u.oid;
  }
  job stored_job(std::uint64_t user_oid, std::uint64_t modified_seconds_ago = 0) {
    // Under an oid of its own, as the master gives them: the id and resource name it.
    job j(++last_job, "system", host_with({interface_at("10.0.0.5")}), 9631, sender(user_oid, "alice", ""), 33, {},
          "a.pdf");
    j.created_logical = j.modified_logical = 1;
    // The age has to be set before the insert, because delete_older_than goes by the stored time.
    // The clock's time is cast to the database's coarser or equal tick.
    j.modified = std::chrono::time_point_cast<db::ticks>(std::chrono::system_clock::now() -
                                                         std::chrono::seconds(modified_seconds_ago));
    EXPECT_EQ(j.insert_cache(), error_t::ok);
    return j;
  }
  // Only what a program outside reads needs the file: it costs a sync per set-up step.
  virtual bool on_disk() const { return false; }
  // Runs one command on the database file and returns its output lines. It is of use only to the
  // on-disk fixture, since an in-memory database leaves nothing in the file, and its caller closes
  // the manager first.
  std::vector<std::string> shell(const std::string& command) {
    kavrone::test::program_peer sqlite({"/usr/bin/sqlite3", file, command}, false, true);
    EXPECT_TRUE(sqlite.wait_done());
    EXPECT_TRUE(sqlite.exit_ok) << sqlite.output;
    return sqlite.lines;
  }

  // The manager is one instance for the whole process, so a test must leave it closed for the next
  // SetUp to open it again.
  db::manager& manager = db::manager::instance();
  fs::path folder;
  std::string file;
  std::vector<std::string> heard;
  // It is raised before use, so the first stored job has the oid 101, clear of the 40 and 41 that
  // the synchronisation test gives out itself.
  std::uint64_t last_job = 100;
  std::shared_ptr<object_create_event_listener<job>> created;
  std::shared_ptr<object_update_event_listener<job>> updated;
  std::shared_ptr<object_delete_event_listener<job>> deleted;
  std::shared_ptr<object_create_event_listener<trash>> trashed;
};

class stored_jobs_on_disk : public stored_jobs {
protected:
  bool on_disk() const override { return true; }
};

TEST_F(stored_jobs_on_disk, the_sqlite3_shell_and_pythons_msgpack_read_the_table) {
  const std::uint64_t alice = stored_user("alice");
  job j = stored_job(alice);
  j.options.copies(4);
  j.actual.state(ipp::job::state_t::processing);
  // The job's own state becomes held, 4, while the actual ticket stays at processing, 5. As the
  // numbers differ, a mix-up of the two would show in the output below.
  j.state(ipp::job::state_t::held);
  ASSERT_EQ(j.update_cache(), error_t::ok);
  job back;
  ASSERT_TRUE(object::find<job>(j.oid, [&](const job& found) { back = found; }));
  EXPECT_TRUE(back == j);
  // The file is handed over to outside programs from here on, so nothing below may use the
  // manager.
  manager.close();

  EXPECT_EQ(shell("SELECT source, dest, state FROM job;"),
            std::vector<std::string>{std::to_string(alice) + "|33|4"});
  // The CASCADE seen here is what deletes a user's jobs along with the user.
  EXPECT_EQ(shell("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('job');"),
            std::vector<std::string>{"user|source|oid|CASCADE"});
  // SQLite names the indexes it makes by itself with the prefix sqlite_, so the filter leaves the
  // ones the set-up created.
  EXPECT_EQ(shell("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('job', 'job_archive') "
                  "AND name NOT LIKE 'sqlite_%' ORDER BY name;"),
            (std::vector<std::string>{"job_archive_timestamp_idx", "job_created_logical_idx", "job_modified_logical_idx",
                                      "job_state_idx"}));
  EXPECT_EQ(shell("SELECT group_concat(name, ',') FROM pragma_table_info('job_archive');"),
            std::vector<std::string>{"oid,timestamp,json"});
  EXPECT_EQ(shell("SELECT count(*) FROM sqlite_master WHERE name = 'job_rev';"), std::vector<std::string>{"1"});

  // The deflated column is unpacked by a foreign msgpack implementation, with raw=False so that
  // strings arrive as text. print puts one space between values and shows the address as a list,
  // which gives the single expected line.
  const std::string script =
      "import json, sqlite3, sys, msgpack\n"
      "blob = sqlite3.connect(sys.argv[1]).execute('SELECT deflated FROM job').fetchone()[0]\n"
      "r = msgpack.unpackb(blob, raw=False)\n"
      "print(r['table'], r['id'], r['owner'], r['state'], r['provider'], r['source']['oid'],\n"
      "      r['source']['address'], r['dest'], r['options']['copies'], r['options']['media']['name'],\n"
      "      r['actual']['state'], r['filename'], r['resource'])\n";
  kavrone::test::program_peer python({"/usr/bin/python3", "-c", script, file}, false, true);
  ASSERT_TRUE(python.wait_done());
  ASSERT_TRUE(python.exit_ok) << python.output;
  EXPECT_EQ(python.lines, std::vector<std::string>{"job " + std::to_string(j.oid) + " alice 4 system " +
                                                   std::to_string(alice) + " [10, 1, 2, 3] 33 4 na_letter_8.5x11in 5 "
                                                   "a.pdf ipp://10.0.0.5:9631/jobs/" +
                                                   std::to_string(j.oid)});
}

TEST_F(stored_jobs, deleting_a_user_deletes_his_jobs_each_with_its_delete_event) {
  const std::uint64_t alice = stored_user("alice");
  const std::uint64_t bob = stored_user("bob");
  const job a1 = stored_job(alice);
  const job b1 = stored_job(bob);
  const job a2 = stored_job(alice);
  // The create events of the three jobs must be delivered before the list is cleared, or they
  // would turn up among the deletions.
  drain();
  heard.clear();
  // Only the user's row is named in this statement; the jobs go by the foreign key, and their
  // events must come all the same.
  ASSERT_EQ(manager.exec("DELETE FROM user WHERE oid = " + std::to_string(alice) + ";"), error_t::ok);
  drain();
  EXPECT_EQ(heard, (std::vector<std::string>{"delete " + std::to_string(a1.oid), "delete " + std::to_string(a2.oid)}));
  std::vector<std::uint64_t> left;
  object::for_each<job>([&](const job& j) { left.push_back(j.oid); });
  EXPECT_EQ(left, std::vector<std::uint64_t>{b1.oid});
}

TEST_F(stored_jobs, delete_older_than_deletes_what_was_last_changed_before_the_age) {
  const std::uint64_t alice = stored_user("alice");
  // The two ages lie one second on either side of the limit of 3600. The younger job thus allows
  // about a second between storing it and the deletion below.
  const job fresh = stored_job(alice, 3599);
  const job old = stored_job(alice, 3601);
  // A record that does not decode counts as changed in 1970.
  ASSERT_EQ(manager.exec("INSERT INTO job VALUES(NULL, x'c1', 1, 1, '', " + std::to_string(alice) + ", 33, 3);"),
            error_t::ok);
  drain();
  heard.clear();

  const query_result r = job::delete_older_than(3600);
  EXPECT_FALSE(r.failed());
  // The count includes the undecodable row along with the old job, although only the latter is
  // heard.
  EXPECT_EQ(r.delivered, 2u);
  drain();
  // The undecodable row's event carries no "table", so no job channel hears it.
  EXPECT_EQ(heard, std::vector<std::string>{"delete " + std::to_string(old.oid)});
  std::vector<std::uint64_t> left;
  object::for_each<job>([&](const job& j) { left.push_back(j.oid); });
  EXPECT_EQ(left, std::vector<std::uint64_t>{fresh.oid});

  // Inside a transaction of the caller's, the deletions join it.
  {
    db::transaction tx(manager);
    ASSERT_TRUE(tx);
    // With an age of 0 a job changed before this moment is old enough, so the remaining one goes.
    // The caller still has to commit.
    EXPECT_EQ(job::delete_older_than(0).delivered, 1u);
    EXPECT_EQ(tx.commit(), error_t::ok);
  }
  EXPECT_EQ(object::count("job").get(), 0);
  EXPECT_EQ(job::delete_older_than(0).delivered, 0u);
}

TEST_F(stored_jobs, synchronised_entries_become_typed_job_events_in_order_and_end_the_waits) {
  const std::uint64_t alice = stored_user("alice");
  drain();
  heard.clear();
  // The master's record of job 40, as a create entry brings it.
  job master(40, "system", host_with({interface_at("10.0.0.5")}), 9631, sender(alice, "alice", ""), 33, {}, "a.pdf");
  master.created_logical = master.modified_logical = 5;

  int found = 0, updated_to = 0;
  std::vector<error_t> failures;
  // The wait is registered before the entry arrives. Another job would add 100 instead of 1, so a
  // found of 1 means one call for the right job.
  await_create<job>(
      40, 10000, [&](const job& j) { found += j.oid == 40 ? 1 : 100; }, [&](error_t e) { failures.push_back(e); });
  ASSERT_EQ(job::cache_create(40, master.to_any()), error_t::ok);
  drain();
  EXPECT_EQ(found, 1);

  // The wait is for job 40 to reach the logical time 7. Entry 6 comes too early, 7 ends the wait,
  // and 8 finds no wait left, so updated_to stays 7 although all three are applied before the loop
  // runs.
  await_update<job>(
      40, 7, 10000, [&](const job& j) { updated_to = static_cast<int>(j.modified_logical); },
      [&](error_t e) { failures.push_back(e); });
  for (std::uint64_t clock : {6u, 7u, 8u}) {
    master.modified_logical = clock;
    // Clocks 7 and 8 both carry completed, so the last update changes no state and must be heard
    // nevertheless, as "9->9".
    master.state(clock == 6 ? ipp::job::state_t::processing : ipp::job::state_t::completed);
    ASSERT_EQ(job::cache_update(40, master.to_any()), error_t::ok);
  }
  drain();
  EXPECT_EQ(updated_to, 7);

  any tombstone = parse(R"({"table": "trash", "oid": 3, "created": 0, "modified": 0, "created_logical": 9,
      "modified_logical": 9, "tags": [], "type": "job", "ooid": 40, "deleted_logical": 9})");
  ASSERT_EQ(job::cache_remove(40, tombstone), error_t::ok);
  // The second trash record needs an oid of its own to be stored beside the first.
  tombstone["oid"] = 4;
  ASSERT_EQ(job::cache_remove(0, tombstone), error_t::ok);  // deletes nothing, stores the trash
  drain();
  EXPECT_EQ(heard, (std::vector<std::string>{"create 40", "update 40 state 3->5", "update 40 state 5->9",
                                             "update 40 state 9->9", "delete 40", "trash 3 job 40",
                                             "trash 4 job 40"}));
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(failures.empty());

  // A job whose user is not there (yet) is refused by the foreign key.
  EXPECT_NE(job::cache_create(41, job(41, "system", host_with({}), 9631, sender(999, "x", ""), 33, {}, "b.pdf")
                                      .to_any()),
            error_t::ok);
  // A wait that nothing ends times out once.
  await_create<job>(
      41, 20, [&](const job&) { ++found; }, [&](error_t e) { failures.push_back(e); });
  ASSERT_TRUE(kavrone::test::pump_until([&] { return !failures.empty(); }));
  // The loop runs on after the first failure so that a second call of the same timeout would be
  // caught.
  kavrone::test::pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(failures, std::vector<error_t>{error_t::timeout});
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace olvane::print
