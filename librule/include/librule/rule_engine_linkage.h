#pragma once
// rule::clips_env: the rule engine's one CLIPS environment, with the dirty flag that lets the
// engine skip runs that have nothing to do, the pair decisions, and the sixteen user
// functions the library adds to CLIPS (add-result, remove-result, make-proposal, make-block,
// note-proposal, note-block, has-results, query-gone, null-response, geodist, the five
// bit-set functions and match-regex).
//
// Pair decisions: a (query, service) pair is advertised while it has at least one
// proposed-advertisement and no rule-block, and while its query-entity and service-entity
// were there at its first proposal (make-proposal's caller, a rule that matched the service
// entity, gives the service's name and oid itself). The environment counts proposals and
// blocks as the rules make and take them back (make-proposal and make-block count what they
// make; the base program's handlers count the rest through note-proposal and note-block) and
// reports each pair that becomes advertised through the sink's add_service (the query's tag,
// the service's name and oid) and each that stops through remove_service with the same
// values, when the counts settle (at the end of a run): as CLIPS's own rules would once every
// proposal and block of the run had been made.
//
//   rule::clips_env env;                       // environment made, user functions registered
//   rule::message_channel_router::instance().attach(env);
//   env.set_query_results({on_add, on_remove, on_null});
//   env.build("(defclass ...)");
//   env.make_instance("([q1] of query-entity (query-tag 7))");
//   env.run_if_dirty();
//
// The environment offers no CLIPS function that reaches the shell, the file system or the
// standard input (system, open, load, batch, save, read, exit and their kin are undefined
// right after creation), so that no rule text, whoever wrote it, can leave the process's
// working memory.
//
// CLIPS handles are opaque here (void *); CLIPS's own headers stay inside the library.
// Everything runs on the run-loop thread: CLIPS, the user functions and the callables they
// call share no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rule {

// What one run did. The times are seconds of the steady clock.
struct run_statistics {
  std::int64_t rules_fired = 0;
  double start_time = 0;
  double end_time = 0;
};

// Where the result functions hand the rule program's decisions: a service joins a query's
// result, leaves it, or the query's first answer is empty. Unset members are skipped.
struct query_result_sink {
  std::function<void(std::uint64_t query_tag, const std::string& service_name, std::uint64_t service_oid)> add_service;
  std::function<void(std::uint64_t query_tag, const std::string& service_name, std::uint64_t service_oid)>
      remove_service;
  std::function<void(std::uint64_t query_tag)> null_response;
};

// The great-circle distance in metres between two points given in degrees, on a sphere of
// radius 6371009 m (the haversine formula).
double haversine_distance(double lat1, double lon1, double lat2, double lon2);

class clips_env {
public:
  // A user function as CLIPS calls it; the return type code says what it really returns.
  using user_function = int (*)(void* environment);
  using router_query = int (*)(void* environment, const char* logical_name);
  using router_print = int (*)(void* environment, const char* logical_name, const char* text);

  // No run stops early: the limit of run() for "until the agenda is empty".
  static constexpr std::int64_t no_limit = -1;

  // Creates the environment (is_valid() tells whether CLIPS managed to); dirty is false.
  clips_env();
  // Destroys the environment if one is left.
  ~clips_env();
  // CLIPS keeps a pointer to its wrapper: the wrapper stays where it was made.
  clips_env(const clips_env&) = delete;
  clips_env& operator=(const clips_env&) = delete;

  // False if an environment exists already; otherwise makes one (dirty false) and says
  // whether that worked.
  bool create();
  // True if there is no environment; otherwise destroys it and says whether CLIPS did.
  bool destroy();
  bool is_valid() const noexcept { return environment_ != nullptr; }
  void* environment() const noexcept { return environment_; }

  // An output router with query and print callbacks only; true if CLIPS took it.
  bool add_message_router(const char* name, int priority, router_query query, router_print print);

  // Registers a user function in a raw environment; `restrictions` (CLIPS's argument
  // restriction string) may be null. True if CLIPS took it.
  static bool define_function(void* environment, const char* clips_name, char return_type, user_function function,
                              const char* function_name, const char* restrictions = nullptr);

  // Parses one construct and adds it; false (CLIPS's reason on "werror") if it does not
  // build. Sets dirty either way.
  bool build(const std::string& text);
  // Resets working memory; sets dirty.
  void reset();
  // Clears dirty, then fires at most `limit` rules (no_limit: until the agenda is empty);
  // returns the number fired.
  std::int64_t run(std::int64_t limit, run_statistics& stats);
  std::int64_t run(std::int64_t limit = no_limit);
  // 0 without entering CLIPS while dirty is false; otherwise as run().
  std::int64_t run_if_dirty(std::int64_t limit, run_statistics& stats);
  std::int64_t run_if_dirty(std::int64_t limit = no_limit);
  // Whether the agenda holds an activation (a run stopped by its limit leaves some).
  bool has_activations() const;

  // Makes an instance from make-instance text ("([name] of class (slot value) ...)"); the
  // instance, or null. Sets dirty either way.
  void* make_instance(const std::string& text);
  // One slot's value for the direct make_instance and put_slot. The views must outlive the call.
  struct slot_value {
    enum class kind { integer, string, symbol, instance_name, integers, floats, instance_names };
    const char* slot;
    kind type;
    std::int64_t integer = 0;
    std::string_view text = {};
    std::span<const std::int64_t> integers = {};
    std::span<const double> floats = {};
    std::span<const std::string> names = {};
  };
  // Makes an instance of `class_name` named `name` from values, without the parser and without
  // messages: no init message runs, so no slot gets its default and no init handler runs; the
  // caller gives every slot the class has and does what the class's init handlers would. The
  // instance enters pattern matching once, with every slot set (with the matches of the other
  // instances made while a matching_hold lasts). An instance of that name already there is
  // replaced, as make-instance does. The instance, or null (nothing made). Sets dirty.
  void* make_instance(const char* class_name, const std::string& name, std::span<const slot_value> slots);
  // Puts one slot without a message (what the default put- handler does); false when CLIPS
  // refuses the value. Sets dirty.
  bool put_slot(void* instance, const slot_value& value);
  // The attribute instance that `entity` lists (its `attributes` slot) under `attribute_name`,
  // or null.
  void* find_attribute(void* entity, const char* attribute_name) const;
  // Whether the instance's multislot holds exactly `words`, INTEGERs.
  bool slot_equals(void* instance, const char* slot, std::span<const std::int64_t> words) const;
  // A name that no symbol has yet, as make-instance gives an instance made without one.
  std::string new_instance_name();
  // While one lasts, instances made or changed wait, and enter pattern matching together when
  // the outermost ends: a set of instances that belong together is matched once, complete.
  class matching_hold {
  public:
    explicit matching_hold(clips_env& env);
    ~matching_hold();
    matching_hold(const matching_hold&) = delete;
    matching_hold& operator=(const matching_hold&) = delete;

  private:
    clips_env& env_;
    bool held_before_ = false;
  };
  // True if the instance was deleted; sets dirty.
  bool unmake_instance(void* instance);
  // The instance of that name in the current module (imports not searched), or null.
  void* find_instance(const std::string& name) const;
  // The instance's name, or null for an instance already deleted.
  const char* instance_name(void* instance) const;
  // Sends `message` with argument text `arguments` to the instance of that name. False,
  // dirty unchanged, when there is none; otherwise true and dirty, whatever the message did.
  bool send_message(const std::string& instance_name, const std::string& message, const std::string& arguments);
  // Removes a rule. False, dirty unchanged, when there is none or CLIPS refuses.
  bool undefrule(const std::string& name);

  // The fact, or null; sets dirty.
  void* assert_string(const std::string& text);
  bool retract(void* fact);
  void increment_fact_count(void* fact);
  void decrement_fact_count(void* fact);
  // Bracket bulk loading: CLIPS collects no garbage while a lock is held.
  void increment_gc_locks();
  void decrement_gc_locks();

  // Inside a user function: its arguments, counted from 1.
  int arg_count() const;
  std::int64_t arg_long(int i) const;
  double arg_double(int i) const;
  // A symbol's, string's or instance name's text; empty when CLIPS has none.
  std::string arg_lexeme(int i) const;
  // The number of fields of argument i, or -1 when it is not a multifield (CLIPS then reports
  // the type error under `function`).
  int arg_multifield_length(const char* function, int i) const;
  // Copies argument i's fields into `words` and returns their number: -1 when it is not a
  // multifield, has more than `capacity` fields, or at the first field that is not an
  // INTEGER (the fields before it stay copied).
  int arg_multifield_integers(const char* function, int i, std::int64_t* words, int capacity) const;
  // Makes `result` (the user function's DATA_OBJECT) a new multifield of `count` INTEGERs.
  void return_multifield_integers(void* result, const std::int64_t* words, int count) const;

  // Bytes of memory CLIPS holds.
  std::int64_t memory_used() const;
  // Every fact, printed to "wdisplay".
  void print_facts();
  // The text, printed to "werror".
  void print_error(const std::string& text);
  // Switches a watch item ("rules", "facts", "activations", ...) on or off; false for an
  // unknown item.
  bool watch(const std::string& item);
  bool unwatch(const std::string& item);

  // Evaluates one expression, for tests and diagnostics; the engine never calls it. Strings,
  // symbols and instance names give their bare text, numbers their decimal form (floats with
  // 17 significant digits), multifields their fields so written, blank-separated, in
  // parentheses. Nothing on an evaluation error. Sets dirty.
  std::optional<std::string> eval(const std::string& expression);
  // Loads a file of constructs and commands as CLIPS's batch* does: the reference that the
  // benchmark measures the wrapper against. The rule program never calls it.
  bool batch_star(const std::string& path);

  bool dirty() const noexcept { return dirty_; }
  // Reports the decisions of the pairs counted since the last settle, in the order they were
  // first counted; a pair whose proposal and block came and went in between reports nothing.
  // Every run (and run_if_dirty, dirty or not) ends with one, as does reset.
  void settle();
  // The pairs advertised as of the last settle.
  std::size_t advertised_count() const;

  // The pair decisions, for the user functions; defined with them.
  struct decisions;
  decisions& pair_decisions() noexcept { return *decisions_; }

  // The callables the result functions call.
  void set_query_results(query_result_sink sink) { results_ = std::move(sink); }
  const query_result_sink& query_results() const noexcept { return results_; }

  // The wrapper of a raw environment (inside a user function or router callback), or null
  // for one that no clips_env made.
  static clips_env* from(void* environment);

private:
  void* environment_ = nullptr;
  bool dirty_ = false;
  query_result_sink results_;
  std::unique_ptr<decisions> decisions_;
};

}  // namespace rule
