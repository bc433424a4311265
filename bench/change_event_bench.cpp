// Change events delivered to typed listeners against the same writes with no change-event
// path, in the same run: inserts and updates of one class through its statements, once on a
// class that is not set up (no table listener: the reference), then on a set-up class with
// 0, 1 and 5 typed listeners on the channel of the action. A timed batch ends when the run
// loop has delivered every event (each listener builds its typed object from the event).
// In-memory database, one transaction per batch, so events are published at its commit.
// Every case runs once unmeasured first, then each listener count runs in alternating
// paired rounds with the reference (events, reference, events, ...), on one thread on one
// core. Prints writes per second with every event delivered, and the median ratio of the
// pairs to the reference with its range.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"

namespace {

namespace db = kavrone::database;

constexpr int rows = 5000;
constexpr int rounds = 7;

// Two classes with the same shape: one set up for change events, one only given its table.
template <int Kind>
class item : public olvane::persistent<item<Kind>> {
public:
  static olvane::class_table& table_info() {
    static olvane::class_table info{Kind == 0 ? "plain_item" : "evented_item",
                                    {{"name", "TEXT", true}, {"size", "INTEGER", false}}};
    return info;
  }
  item() = default;
  item(std::uint64_t oid, const kavrone::any& record)
      : olvane::persistent<item<Kind>>(oid, record), name(record["name"].to_string()),
        size(record["size"].to_int64()) {}
  void deflate(kavrone::any& value) const override {
    olvane::object::deflate(value);
    value["name"] = name;
    value["size"] = size;
  }
  kavrone::error_t bind(db::statement& stmt) const override {
    return olvane::column_binder(stmt).text("@name", name).int64("@size", size).error();
  }
  std::string name;
  std::int64_t size = 0;
};

using plain = item<0>;
using evented = item<1>;

using bench::since;

struct rates {
  double inserts = 0;
  double updates = 0;
};

std::uint64_t delivered = 0;

// Runs the loop until everything the batch queued has run: a statement makes the manager
// report the batch's commit (which publishes its events), and a task queued after that runs
// after their deliveries.
void pump() {
  auto& loop = kavrone::runloop::shared();
  db::manager::instance().exec("SELECT 1;");
  bool done = false;
  loop.dispatch([&done] { done = true; });
  while (!done) loop.run(kavrone::runloop::nowait);
}

void check(std::uint64_t expected) {
  if (delivered != expected)
    std::fprintf(stderr, "%llu deliveries, not %llu\n", static_cast<unsigned long long>(delivered),
                 static_cast<unsigned long long>(expected));
}

template <class T>
rates measure(int listeners) {
  auto& manager = db::manager::instance();
  manager.exec("DELETE FROM " + T::table_name() + ";");
  pump();
  std::vector<std::shared_ptr<void>> handles;
  std::vector<std::shared_ptr<void>> update_handles;
  for (int i = 0; i < listeners; ++i) {
    handles.push_back(olvane::listen_create<T>([](const T& t) { delivered += t.size >= 0; }));
    update_handles.push_back(olvane::listen_update<T>([](const T&, const T& t) { delivered += t.size >= 0; }));
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(listeners) * rows;
  std::vector<T> objects(rows);
  rates r;
  delivered = 0;
  auto start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (int i = 0; i < rows; ++i) {
    objects[i].name = "printer " + std::to_string(i);
    objects[i].size = i;
    objects[i].created_logical = objects[i].modified_logical = 1;
    if (objects[i].insert() != kavrone::error_t::ok) std::fprintf(stderr, "insert failed\n");
  }
  manager.end_transaction();
  pump();
  r.inserts = rows / since(start);
  check(expected);

  delivered = 0;
  start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (auto& o : objects) {
    o.size += 1;
    o.modified_logical = 2;
    if (o.update_cache() != kavrone::error_t::ok) std::fprintf(stderr, "update failed\n");
  }
  manager.end_transaction();
  pump();
  r.updates = rows / since(start);
  check(expected);
  return r;
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::warning);
  const std::string where = bench::pin_main_thread();
  auto& manager = db::manager::instance();
  if (!manager.open(":memory:")) return 1;
  if (olvane::object::create_table(plain::table_info()) != kavrone::error_t::ok) return 1;
  if (!olvane::initialize_class<evented>()) return 1;

  // The first batch of each case prepares its statements and grows the event path's queues
  // (the first measured case used to pay for that and look slowest); none is measured.
  measure<plain>(0);
  for (int listeners : {0, 1, 5}) measure<evented>(listeners);

  const auto figures = [](const rates& r) { return std::vector<double>{r.inserts, r.updates}; };
  std::printf("%d writes per batch, in-memory database, one thread%s\n", rows, where.c_str());
  std::printf("(median of %d alternating pairs, events / no change events, after a warm-up round of every case):\n",
              rounds);
  for (int listeners : {0, 1, 5}) {
    const auto pairs = bench::paired_rounds(
        rounds, 0, [&] { return figures(measure<evented>(listeners)); }, [&] { return figures(measure<plain>(0)); });
    std::printf("  %d listener(s): %8.0f inserts/s (reference %8.0f), %s\n", listeners, pairs[0].ours,
                pairs[0].reference, bench::describe(pairs[0]).c_str());
    std::printf("                %8.0f updates/s (reference %8.0f), %s\n", pairs[1].ours, pairs[1].reference,
                bench::describe(pairs[1]).c_str());
  }
  return 0;
}
