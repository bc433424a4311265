// The persistent object base: record form, integrity checks, class tables and statements on
// the project's SQLCipher, the binding of objects into them, with python3's msgpack as the
// outside reader of the stored records.
#include "libolvane/object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gadget.h"
#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/json.h"
#include "kavrone/mpack.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"
#include "peer_process.h"

using kavrone::any;
using olvane::object;
using olvane::test::gadget;
namespace db = kavrone::database;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

// Records are written here as JSON text. They are compared either as values or through json(),
// where the order of array elements counts too.
any parse(const std::string& text) { return kavrone::json::inflate(text); }
std::string json(const any& value) { return kavrone::json::deflate(value); }

// A tick is 100 ns: a stored "created" of 1 second comes back as 10'000'000 ticks.
object::time_point at_ticks(std::int64_t ticks) { return object::time_point(db::ticks(ticks)); }

// --- record form ------------------------------------------------------------------------

TEST(ObjectRecord, DeflateWritesTheBaseKeysAndPathOnlyWithAnOid) {
  // The vocabulary is one instance shared by the tests in this process, and names stay in it. The
  // prefixes ("rec-", "ord-", "wide-") keep one test's names and index order from disturbing
  // another's.
  auto& tags = olvane::tag_vocabulary::instance();
  gadget g;
  // The two times lie just under 1.6 s on either side of the epoch. Rounding to nearest would
  // store 2 and -2, and flooring would store -2 for the second, so only truncation gives 1 and -1.
  g.created = at_ticks(15'999'999);
  g.modified = at_ticks(-15'999'999);
  g.created_logical = 7;
  g.modified_logical = 9;
  g.tags.set(tags.add("rec-x").index);
  g.name = "desk";
  // The record already has a path, so the test can tell "deflate leaves the path alone" from
  // "deflate writes an empty one".
  any record = parse(R"({"path": "kept"})");
  g.deflate(record);
  EXPECT_EQ(record["table"].text(), "gadget");
  EXPECT_EQ(record["oid"].to_int64(), 0);
  EXPECT_EQ(record["created"].to_int64(), 1);
  EXPECT_EQ(record["modified"].to_int64(), -1);  // truncated toward zero
  EXPECT_EQ(record["created_logical"].to_int64(), 7);
  EXPECT_EQ(record["modified_logical"].to_int64(), 9);
  EXPECT_EQ(json(record["tags"]), R"(["rec-x"])");
  EXPECT_EQ(json(record["acl"]), "[]");
  EXPECT_EQ(record["path"].text(), "kept");  // oid 0 writes no path
  EXPECT_EQ(record["name"].text(), "desk");

  // With a non-zero oid the path is "/" + table + "s/" + oid, so table "gadget" and oid 12 give
  // "/gadgets/12".
  g.oid = 12;
  EXPECT_EQ(g.to_any()["path"].text(), "/gadgets/12");
  EXPECT_EQ(object::path("job", 12), "/jobs/12");
  // The oid is printed as unsigned. Passing through a signed number would turn this largest value
  // into -1.
  EXPECT_EQ(object::path("job", ~std::uint64_t{0}), "/jobs/18446744073709551615");
}

TEST(ObjectRecord, ConstructionReadsUnitsClocksAndTags) {
  // A row sets one field of the record. The other field is absent and so must come out as zero.
  struct row {
    const char* field;
    const char* value;
    std::int64_t created_ticks;
    std::uint64_t created_logical;
  };
  // Times count only as whole JSON integers in seconds, so a string or a fraction leaves the
  // epoch. The limit is the 64-bit tick count: 922337203685 s is 9'223'372'036'850'000'000 ticks
  // and fits below 9'223'372'036'854'775'807, while one second more does not and gives 0 instead
  // of wrapping. Logical clocks also take a string of digits, and -1 becomes the unsigned value
  // with every bit set.
  const row rows[] = {
      {"created", "1", 10'000'000, 0},
      {"created", R"("1")", 0, 0},
      {"created", "1.5", 0, 0},
      {"created", "-2", -20'000'000, 0},
      {"created", "922337203685", 9'223'372'036'850'000'000, 0},
      {"created", "922337203686", 0, 0},  // no tick count holds it
      {"created", "-9223372036854775807", 0, 0},
      {"created_logical", "42", 0, 42},
      {"created_logical", R"("42")", 0, 42},
      {"created_logical", R"("x42")", 0, 0},
      {"created_logical", "true", 0, 0},
      {"created_logical", "-1", 0, ~std::uint64_t{0}},
  };
  for (const auto& r : rows) {
    // The value is spliced in unquoted, so the row itself decides its JSON type: 1 gives
    // {"created": 1}, while a row that holds quotes gives a string.
    const std::string text = std::string("{\"") + r.field + "\": " + r.value + "}";
    const gadget g(0, parse(text));
    EXPECT_EQ(g.created.time_since_epoch().count(), r.created_ticks) << text;
    EXPECT_EQ(g.created_logical, r.created_logical) << text;
  }

  // Names are ordered by the vocabulary, not by the record.
  auto& tags = olvane::tag_vocabulary::instance();
  // The order of these two calls matters: "ord-a" gets the lower index, and to_any() lists tags by
  // index. Swapping them would reverse the expected list below.
  tags.add("ord-a");
  tags.add("ord-b");
  // The oid argument wins over the record's 99. The acl is a bare string instead of an array, so
  // it is ignored even though "ord-a" is a known name.
  const gadget g(5, parse(R"({"oid": 99, "tags": ["ord-b", "ord-a"], "acl": "ord-a", "modified_logical": 3})"));
  EXPECT_EQ(g.oid, 5u);
  EXPECT_FALSE(g.changed);
  EXPECT_EQ(g.modified_logical, 3u);
  EXPECT_EQ(json(g.to_any()["tags"]), R"(["ord-a","ord-b"])");
  EXPECT_TRUE(g.acl.none());

  // Whether an object starts as changed follows from its oid: 0 means it has no row yet and is
  // changed, another oid means it stands for a stored row and is not. An empty record leaves the
  // defaults.
  const gadget fresh(0, any());
  EXPECT_TRUE(fresh.changed);
  EXPECT_EQ(fresh.created_logical, 0u);
  EXPECT_TRUE(fresh.tags.none());
  EXPECT_TRUE(gadget(0).changed);
  EXPECT_FALSE(gadget(3).changed);
}

// A record from outside costs memory in proportion to what it holds: the vocabulary learns
// its names, and later objects pay only for their own tags however many names exist.
TEST(ObjectRecord, TagSetsCostWhatTheyHold) {
  using olvane::bit_vector;
  constexpr std::size_t names = 20000;
  auto& tags = olvane::tag_vocabulary::instance();
  // Measured first because other tests may already have added names to the shared vocabulary; only
  // the growth is judged below.
  const std::size_t before = tags.heap_bytes();
  any record = parse(R"({"oid": 1, "acl": ["wide-19999"]})");
  any& list = record["tags"];
  list.set_type(any::type_t::array);
  for (std::size_t i = 0; i < names; ++i) list.push_back(any("wide-" + std::to_string(i)));
  // The record goes through msgpack bytes, the form in which records are stored, so the tags are
  // read from decoded input.
  kavrone::buffer bytes = kavrone::mpack::deflate(record);
  const gadget wide(1, kavrone::mpack::inflate(bytes));
  EXPECT_EQ(wide.tags.count(), names);
  // 20000 tags need about 20000 / 64 + 1 = 313 words of 64 bits. The factor of two leaves room for
  // a container that grows by doubling, so the limit is 626 stored words.
  EXPECT_LE(wide.tags.heap_bytes(), 2 * (names / 64 + 1) * sizeof(bit_vector::stored_word));
  // One tag costs one stored word wherever its index lies. A plain bit array would pay for the
  // empty words below it as well.
  EXPECT_EQ(wide.acl.heap_bytes(), sizeof(bit_vector::stored_word));
  // The names themselves are paid for once, in the vocabulary: at most 300 bytes a name, here
  // under 6'000'000 bytes.
  EXPECT_LT(tags.heap_bytes() - before, 300 * names);

  // An empty set must not allocate at all, so that untagged objects stay cheap.
  const gadget none(2, parse(R"({"tags": []})"));
  EXPECT_EQ(none.tags.heap_bytes() + none.acl.heap_bytes(), 0u);
  const gadget last(3, parse(R"({"tags": ["wide-19998"]})"));
  EXPECT_EQ(last.tags.heap_bytes(), sizeof(bit_vector::stored_word));
  // The comparison must match words by their position in the index range, since one set stores a
  // single word and the other hundreds.
  EXPECT_TRUE(last.tags.is_subset_of(wide.tags));

  const any again = wide.to_any();
  EXPECT_EQ(again["tags"].size(), names);
  EXPECT_EQ(gadget(1, again).tags, wide.tags);
}

TEST(ObjectRecord, BaseIntegrityCheck) {
  // The smallest record that passes: "acl" and "path" are not demanded, and an oid of 0 is valid.
  // The rows below each spoil one thing in it.
  const std::string good =
      R"({"oid": 0, "table": "gadget", "created": 1, "modified": 2, "created_logical": 3, "modified_logical": 4, "tags": []})";
  EXPECT_TRUE(object::base_integrity_check(parse(good)));
  struct row {
    const char* what;
    const char* from;
    const char* to;
  };
  // Each "from" must occur letter for letter in the good record, because replace() throws when
  // find() has no match. The rows that drop a member take one comma with it, so the text stays
  // valid JSON and only the missing member can cause the refusal.
  const row broken[] = {
      {"empty table", R"("table": "gadget")", R"("table": "")"},
      {"string time", R"("created": 1)", R"("created": "1")"},
      {"no tags", R"(, "tags": [])", ""},
      {"string oid", R"("oid": 0)", R"("oid": "0")"},
      {"object tags", R"("tags": [])", R"("tags": {})"},
      {"no clock", R"("modified_logical": 4, )", ""},
  };
  for (const auto& b : broken) {
    std::string text = good;
    text.replace(text.find(b.from), std::string(b.from).size(), b.to);
    EXPECT_FALSE(object::base_integrity_check(parse(text))) << b.what << ": " << text;
  }
  EXPECT_FALSE(object::base_integrity_check(parse("[]")));
  // The base class's integrity_check() makes no demands and accepts even an empty value; the
  // checks above belong to base_integrity_check().
  EXPECT_TRUE(object::integrity_check(any()));
}

TEST(ObjectRecord, BaseKeysAndClearIdentity) {
  for (const char* key : {"oid", "table", "created_logical", "modified_logical", "created", "modified", "tags", "acl",
                          "path"}) {
    EXPECT_TRUE(object::is_base_key(key)) << key;
  }
  // Keys are compared exactly, including case, so a class may have a member "Oid" of its own.
  EXPECT_FALSE(object::is_base_key("name"));
  EXPECT_FALSE(object::is_base_key("Oid"));

  // Only some identity members are present at first. clear_identity() resets those and also adds
  // the missing times and clocks as 0, while "name" survives and no "table", "acl" or "path"
  // appears.
  any record = parse(R"({"oid": 8, "created": 5, "tags": ["x"], "name": "n"})");
  object::clear_identity(record);
  EXPECT_EQ(record,
            parse(R"({"oid":0,"created":0,"tags":[],"name":"n","modified":0,"created_logical":0,"modified_logical":0})"))
      << json(record);
}

// What a writer demands of a record: base keys by their own forms, the class's members by
// their kinds in its default record, ranges and varying forms by the class's rules.
TEST(ObjectRecord, CheckTypesNamesTheFirstMemberOfTheWrongForm) {
  using form = olvane::member_rule::form;
  // The default value of a member sets the kind it demands. A fractional default such as 0.5 also
  // takes the integer 2, an integer default refuses 1.5, and a null default takes a value of
  // another kind. Members unknown to the model, such as "other", pass.
  const any model = parse(R"({"name":"","size":0,"ratio":0.5,"open":false,"list":[],"map":{},"maybe":null})");
  any blob_model = model;
  // JSON has no form for binary data, so this member is added by hand. A record may then give it
  // as a string, but not as a number.
  blob_model["bytes"] = any(kavrone::buffer::from_base64(""));
  // Rules cover members that the model does not hold. The port's range includes both ends: 0 and
  // 65535 pass, -1 and 65536 fail. A null passes for labels and for the array, and the string
  // "631" is no integer here, although the base key "oid" does take "12".
  const olvane::member_rule rules[] = {{"port", form::integer, 0, 0xffff}, {"labels", form::labels},
                                       {"raw", form::bytes}, {"items", form::array}};
  const struct {
    const char* record;
    const char* bad;  // "" when the record passes
  } cases[] = {
      {R"({})", ""},
      {R"({"oid":0,"table":"t","path":"/ts/1","created":1,"modified":-1,"created_logical":"42",
           "modified_logical":7,"tags":["a"],"acl":[]})", ""},
      {R"({"name":"n","size":-3,"ratio":2,"open":true,"list":[1],"map":{"a":1},"maybe":[],"other":5})", ""},
      {R"({"port":0,"labels":null,"raw":"AAEC","bytes":"AAEC"})", ""},
      {R"({"port":65535,"labels":["_ipp","_tcp"]})", ""},
      {R"({"oid":"twelve"})", "oid"},
      {R"({"oid":-1})", "oid"},
      {R"({"oid":"12"})", ""},
      {R"({"created_logical":"x42"})", "created_logical"},
      {R"({"created":"1"})", "created"},
      {R"({"tags":"blue"})", "tags"},
      {R"({"acl":[1]})", "acl"},
      {R"({"table":5})", "table"},
      {R"({"name":5})", "name"},
      {R"({"name":null})", "name"},
      {R"({"size":1.5})", "size"},
      {R"({"ratio":"1"})", "ratio"},
      {R"({"open":1})", "open"},
      {R"({"list":{}})", "list"},
      {R"({"map":[]})", "map"},
      {R"({"bytes":5})", "bytes"},
      {R"({"port":"631"})", "port"},
      {R"({"port":-1})", "port"},
      {R"({"port":65536})", "port"},
      {R"({"labels":"_ipp._tcp"})", "labels"},
      {R"({"labels":[5]})", "labels"},
      {R"({"raw":[]})", "raw"},
      {R"({"items":null})", ""},
      {R"({"items":"a,b"})", "items"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that a passing record proves check_types() empties the name and does
    // not merely leave it untouched.
    std::string bad = "left over";
    // An empty expected name means the record must pass, so the same field supplies both the
    // expected result and the expected name.
    EXPECT_EQ(object::check_types(parse(c.record), blob_model, rules, bad), *c.bad == '\0') << c.record;
    EXPECT_EQ(bad, c.bad) << c.record;
  }
  std::string bad = "left over";
  // A value that is not an object is refused as a whole. There is no member to blame, so the name
  // comes back empty.
  EXPECT_FALSE(object::check_types(parse("[]"), model, rules, bad));
  EXPECT_EQ(bad, "");
  // 2^63 read from msgpack as an unsigned number is no port.
  any huge = any::object();
  huge["port"] = std::uint64_t{1} << 63;
  EXPECT_FALSE(object::check_types(huge, model, rules, bad));

  // A class's own check takes its model from its default record.
  EXPECT_TRUE(gadget::check_types(parse(R"({"name":"g","size":3})"), bad));
  EXPECT_FALSE(gadget::check_types(parse(R"({"name":"g","size":"3"})"), bad));
  EXPECT_EQ(bad, "size");
}

// --- tables and statements -----------------------------------------------------------------

class ObjectTable : public ::testing::Test {
protected:
  void SetUp() override {
    // Every open of ":memory:" starts an empty database, which is why the tests can count on oids
    // that begin at 1. create_table() must follow the open, as it also prepares the statements
    // kept in table_info().
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(object::create_table(gadget::table_info()), error_t::ok);
  }
  // The manager is a single shared instance, so it is closed here for the next test to open
  // afresh.
  void TearDown() override { manager.close(); }

  // The single value a query yields.
  any scalar(const std::string& sql) {
    auto stmt = manager.select(sql);
    EXPECT_TRUE(stmt->step()) << sql;
    // NULL and empty text both come back as an empty value, so a query that must tell them apart
    // has to use quote(). A stored 0 is returned as the text "0", because its text is not empty.
    if (stmt->column_text(0).empty() && stmt->column_int64(0) == 0) return any();
    return stmt->column_text(0);
  }
  std::int64_t rows() { return object::count("gadget").get(); }

  db::manager& manager = db::manager::instance();
};

TEST_F(ObjectTable, StatementsWriteTheColumnsAndTheRecord) {
  auto& tags = olvane::tag_vocabulary::instance();
  gadget g;
  g.name = "O'Brien's desk";
  g.size = 3;
  g.created_logical = 10;
  g.modified_logical = 11;
  g.tags.set(tags.add("stmt-a").index);
  g.tags.set(tags.add("stmt-o'b").index);
  // insert() leaves the oid to the database, copies it into the object and clears the changed
  // flag.
  ASSERT_EQ(g.insert(), error_t::ok);
  EXPECT_EQ(g.oid, 1u);
  EXPECT_FALSE(g.changed);
  // Bound as written: the quote is not doubled.
  EXPECT_EQ(scalar("SELECT tags FROM gadget WHERE oid = 1;").text(), "stmt-a;stmt-o'b");
  EXPECT_EQ(scalar("SELECT name FROM gadget WHERE oid = 1;").text(), "O'Brien's desk");
  EXPECT_EQ(scalar("SELECT created_logical || ',' || modified_logical || ',' || size FROM gadget;").text(), "10,11,3");

  // insert_cache() differs from insert() in storing the oid the object already has, here 100. The
  // tags are replaced so that this row's column cannot be mistaken for the first row's.
  gadget cached(100, g.to_any());
  cached.tags = tags.make_set();
  cached.tags.set(tags.add("stmt-a").index);
  ASSERT_EQ(cached.insert_cache(), error_t::ok);
  EXPECT_EQ(scalar("SELECT tags FROM gadget WHERE oid = 100;").text(), "stmt-a");
  // A taken oid is reported as an error; the stored row is not replaced.
  EXPECT_EQ(cached.insert_cache(), error_t::database_error);  // the oid is taken

  cached.name = "moved";
  cached.tags = tags.make_set();
  cached.modified_logical = 12;
  ASSERT_EQ(cached.update_cache(), error_t::ok);
  // This also shows that an empty tag set is stored as empty text and not as NULL: in SQL, joining
  // with NULL makes the whole result NULL, and "moved||12" could not come out.
  EXPECT_EQ(scalar("SELECT name || '|' || tags || '|' || modified_logical FROM gadget WHERE oid = 100;").text(),
            "moved||12");

  // An update of a row that is not there writes nothing and says so.
  gadget missing(4242, g.to_any());
  missing.changed = true;
  EXPECT_EQ(missing.update_cache(), error_t::not_exist);
  // The flag stays set because the object's state was not stored.
  EXPECT_TRUE(missing.changed);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM gadget WHERE oid = 4242;").to_int64(), 0);

  // The record read back is the object's record.
  std::vector<std::string> seen;
  auto each = object::for_each<gadget>([&](const gadget& row) { seen.push_back(json(row.to_any())); });
  EXPECT_EQ(each.delivered, 2u);
  EXPECT_FALSE(each.failed());
  ASSERT_EQ(seen.size(), 2u);
  // g was bound while its oid was still 0, so the stored record has oid 0 and no path. Equality
  // with g's present record needs the oid of the row's own column.
  EXPECT_EQ(seen[0], json(g.to_any()));  // the row's oid, whatever the record says
  EXPECT_EQ(seen[1], json(cached.to_any()));
}

TEST_F(ObjectTable, ReserveThenFillTheRow) {
  gadget g;
  g.created_logical = 5;
  g.modified_logical = 6;
  // reserve() stores a row without content only to obtain an oid. It also sets the object's clocks
  // back to 0, so 5 and 6 reach neither the row nor the object afterwards.
  ASSERT_EQ(g.reserve(), error_t::ok);
  EXPECT_EQ(g.oid, 1u);
  EXPECT_FALSE(g.changed);
  EXPECT_EQ(g.created_logical, 0u);
  // quote() turns NULL into the word NULL; without it one NULL column would make the whole joined
  // text NULL. Three such words and two zero clocks give "NULLNULLNULL00".
  EXPECT_EQ(scalar("SELECT quote(deflated) || quote(tags) || quote(name) || created_logical || modified_logical "
                   "FROM gadget;")
                .text(),
            "NULLNULLNULL00");
  // A row that does not decode gives an object with defaults.
  auto found = object::for_each<gadget>([](const gadget& row) {
    EXPECT_EQ(row.oid, 1u);
    EXPECT_EQ(row.name, "");
  });
  EXPECT_EQ(found.delivered, 1u);

  g.name = "filled";
  g.modified_logical = 7;
  // The update finds the row by the oid that reserve() left in the object.
  ASSERT_EQ(g.update_cache(), error_t::ok);
  EXPECT_EQ(scalar("SELECT name || modified_logical FROM gadget;").text(), "filled7");

  gadget second;
  ASSERT_EQ(second.reserve(), error_t::ok);
  EXPECT_EQ(second.oid, 2u);
}

TEST_F(ObjectTable, CreatingAgainReplacesTheStatements) {
  // Kept so that the replaced statement can still be called below, where it must report an error
  // and not run.
  auto old_insert = gadget::table_info().insert;
  ASSERT_EQ(object::create_table(gadget::table_info()), error_t::ok);
  EXPECT_NE(gadget::table_info().insert, old_insert);
  EXPECT_EQ(old_insert->exec_prepared(), error_t::uninitialized);  // finalized
  gadget g;
  EXPECT_EQ(g.insert(), error_t::ok);
  EXPECT_EQ(rows(), 1);
}

TEST_F(ObjectTable, CountAndMaxClocksTellFailureFromZero) {
  // The query log is the only witness of whether a MAX query ran. It shows queries while the
  // database marker is on, so the marker is enabled just around the calls of interest. The check
  // for absence must come before the query on the filled table, since both look at the same log.
  kavrone::test::log_capture log(kavrone::log::info);
  auto& db_category = kavrone::log::marker::root().find_or_create({"kavrone", "database"});
  db_category.set_enabled(true);
  EXPECT_EQ(object::max_modified_logical("gadget").get(), 0u);
  db_category.set_enabled(false);
  EXPECT_FALSE(log.contains("MAX(", kavrone::log::info)) << "no MAX query on an empty table";

  // The highest clock is neither first nor last, so taking either end of the table would fail. The
  // created clock is ten times the modified one, so reading the wrong column would give 90 for 9.
  for (std::uint64_t clock : {4u, 9u, 2u}) {
    gadget g;
    g.created_logical = clock * 10;
    g.modified_logical = clock;
    ASSERT_EQ(g.insert(), error_t::ok);
  }
  EXPECT_EQ(object::count("gadget").get(), 3);
  db_category.set_enabled(true);
  EXPECT_EQ(object::max_modified_logical("gadget").get(), 9u);
  db_category.set_enabled(false);
  EXPECT_TRUE(log.contains("MAX(", kavrone::log::info)) << "the query log is what shows the skip above";
  EXPECT_EQ(object::max_created_logical("gadget").get(), 90u);

  // A bad table name must give a failed result, not a count or clock of 0, which a caller would
  // take for an empty table. The second name carries a statement of its own; the row count after
  // the loop shows that it did not run.
  for (const char* table : {"missing", "gadget; DROP TABLE gadget", ""}) {
    EXPECT_FALSE(object::count(table)) << table;
    EXPECT_FALSE(object::max_modified_logical(table)) << table;
    EXPECT_FALSE(object::max_created_logical(table)) << table;
  }
  EXPECT_EQ(rows(), 3);
}

// A class whose statements lack a parameter, or whose own binds fail half way.
class faulty : public olvane::persistent<faulty> {
public:
  // It names the same table as gadget but has its own class_table, so the statements replaced in
  // the next test leave gadget's statements usable.
  static olvane::class_table& table_info() {
    static olvane::class_table info{"gadget", {}};
    return info;
  }
  using persistent::persistent;
  kavrone::error_t bind(db::statement& stmt) const override {
    // The middle bind fails and the last one is good. error() must still report the failure in the
    // middle.
    return olvane::column_binder(stmt).text("@name", "bound").int64("@nosuch", 1).int64("@size", 2).error();
  }
};

TEST_F(ObjectTable, TheFirstFailedBindStopsTheWrite) {
  auto& info = faulty::table_info();
  // No "@tags" and no "@oid" here: the insert must fail in the shared binding, before bind() of
  // the class is reached.
  info.insert = manager.prepare(
      "INSERT INTO gadget (deflated, created_logical, modified_logical, name, size) "
      "VALUES (@deflated, @created_logical, @modified_logical, @name, @size);");
  // This one has every shared parameter, so that only the class's own "@nosuch" can fail.
  info.update = manager.prepare(
      "UPDATE gadget SET deflated=@deflated, created_logical=@created_logical, modified_logical=@modified_logical, "
      "tags=@tags, name=@name, size=@size WHERE oid=@oid;");
  info.reserve = manager.prepare("INSERT INTO gadget (oid, created_logical) VALUES (NULL, @created_logical);");
  // No statement at all: insert_cache() must answer uninitialized and log it instead of using a
  // null pointer.
  info.insert_cache.reset();

  kavrone::test::log_capture log;
  faulty f;
  f.modified_logical = 4;
  // No "@tags": the write stops there instead of storing NULL tags.
  auto stmt = f.bind_prepared_insert();
  EXPECT_EQ(stmt, info.insert);
  EXPECT_EQ(stmt->last_error(), error_t::invalid_params);
  // insert() below uses the same statement, so it is reset first.
  stmt->reset();
  EXPECT_EQ(f.insert(), error_t::invalid_params);
  EXPECT_TRUE(log.contains("binding tags to prepared statment failed, "));
  EXPECT_TRUE(log.contains("bind() failed for table gadget ("));
  EXPECT_EQ(rows(), 0);

  // The shared columns bind, then an own bind fails before "@size": the later good bind
  // does not hide the failure.
  gadget stored;
  // Stored through gadget's own working statements with a clock of 0. The faulty object then aims
  // at the same row with clock 5, and the 0 read back afterwards proves that the failed update
  // wrote nothing.
  ASSERT_EQ(stored.insert(), error_t::ok);
  faulty g(stored.oid);
  g.modified_logical = 5;
  EXPECT_EQ(g.bind_prepared_update()->last_error(), error_t::invalid_params);
  info.update->reset();
  EXPECT_EQ(g.update_cache(), error_t::invalid_params);
  EXPECT_EQ(scalar("SELECT modified_logical FROM gadget;").text(), "0");

  EXPECT_EQ(f.reserve(), error_t::invalid_params);  // no "@modified_logical"
  EXPECT_TRUE(log.contains("binding modified_logical to prepared statment failed, "));
  EXPECT_TRUE(log.contains("unable to bind prepared statement, status "));
  EXPECT_EQ(f.insert_cache(), error_t::uninitialized);
  EXPECT_TRUE(log.contains("unexpected null pointer"));
  // Only the row stored through gadget is there; neither the failed reserve nor the failed
  // insert_cache left one.
  EXPECT_EQ(rows(), 1);
}

// --- on an encrypted file, read from outside ---------------------------------------------------

TEST(ObjectFile, CreateTableLeavesTheSchemaAndPythonReadsTheRecord) {
  kavrone::test::temp_dir dir("olvane-object-");
  auto& manager = db::manager::instance();
  ASSERT_TRUE(manager.open(dir.path() + "/data", "a key of the test"));
  ASSERT_EQ(object::create_table(gadget::table_info()), error_t::ok);
  ASSERT_EQ(object::create_table(gadget::table_info()), error_t::ok);  // again: nothing new

  std::vector<std::string> schema;
  {
    // "table" sorts after "index", so DESC lists the tables first. The name pattern keeps out
    // SQLite's own sqlite_sequence, which AUTOINCREMENT brings along.
    auto stmt = manager.select("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE name LIKE 'gadget%' "
                               "ORDER BY type DESC, name;");
    while (stmt->step()) schema.push_back(stmt->column_text(0));
  }
  // SQLite keeps the column list as it was typed, so the spaces inside the brackets are part of
  // the comparison. One entry per name also shows that the second create_table() added nothing.
  const std::vector<std::string> expected = {
      "table gadget: CREATE TABLE gadget(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB, created_logical "
      "INTEGER, modified_logical INTEGER, tags TEXT, name TEXT, size INTEGER)",
      "table gadget_rev: CREATE TABLE gadget_rev( oid INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, author "
      "INTEGER, head INTEGER, diffs TEXT, FOREIGN KEY( head ) REFERENCES gadget(oid) ON DELETE CASCADE )",
      "index gadget_created_logical_idx: CREATE INDEX gadget_created_logical_idx ON gadget(created_logical)",
      "index gadget_modified_logical_idx: CREATE INDEX gadget_modified_logical_idx ON gadget(modified_logical)",
      "index gadget_name_idx: CREATE INDEX gadget_name_idx ON gadget(name)",
      "index gadget_rev_author_idx: CREATE INDEX gadget_rev_author_idx ON gadget_rev(author)",
      "index gadget_rev_head_idx: CREATE INDEX gadget_rev_head_idx ON gadget_rev(head)",
      "index gadget_rev_timestamp_idx: CREATE INDEX gadget_rev_timestamp_idx ON gadget_rev(timestamp)",
  };
  EXPECT_EQ(schema, expected);

  auto& tags = olvane::tag_vocabulary::instance();
  gadget g;
  // The values stress the encoding: text beyond ASCII with quotes, a negative number too large for
  // 16 bits, and a clock of 2^40 that needs more than 32. The time is stored as 1700000000
  // seconds.
  g.name = "ünïcode 'quoted'";
  g.size = -70000;
  g.created = at_ticks(1'700'000'000LL * 10'000'000);
  g.modified_logical = 1ULL << 40;
  g.tags.set(tags.add("py-a").index);
  g.acl.set(tags.add("py-b").index);
  // The database picks the oid after the record is bound: the stored record has oid 0.
  const any bound = g.to_any();
  ASSERT_EQ(g.insert(), error_t::ok);
  EXPECT_EQ(g.oid, 1u);

  kavrone::buffer blob;
  {
    auto stmt = manager.select("SELECT deflated FROM gadget;");
    ASSERT_TRUE(stmt->step());
    blob = stmt->column_blob(0);
  }
  // The length is passed along because msgpack data may contain zero bytes, at which a plain C
  // string would end.
  kavrone::test::temp_file file(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  const std::string python = "/usr/bin/python3";
  // A machine without python3 fails the test here; it is not skipped.
  ASSERT_EQ(::access(python.c_str(), X_OK), 0) << python << " (with python3-msgpack) is needed";
  const std::string out = kavrone::test::run_peer(
      {python, "-c",
       "import json, msgpack, sys\n"
       "print(json.dumps(msgpack.unpackb(open(sys.argv[1], 'rb').read(), raw=False), ensure_ascii=False))",
       file.path()});
  EXPECT_EQ(parse(out), bound) << out;
  EXPECT_EQ(parse(out)["name"].text(), "ünïcode 'quoted'");
  // The close is asserted because the manager is shared, and a database left open would reach into
  // the next test.
  ASSERT_TRUE(manager.close());
}

}  // namespace
