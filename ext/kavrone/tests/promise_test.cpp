#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/expected.h"
#include "kavrone/log.h"
#include "kavrone/promise.h"
#include "log_capture.h"

namespace {

namespace klog = kavrone::log;
using kavrone::promise;

// Long enough to live on the heap, so that a moved-from copy is visibly empty.
const std::string long_text(64, 'x');

const std::error_code internal = kavrone::make_error_code(kavrone::error_t::internal_error);
const std::error_code exists = kavrone::make_error_code(kavrone::error_t::already_exists);
const std::error_code generic_io = std::make_error_code(std::errc::io_error);

// Every test sees what the log facility writes at ERROR, from a known level.
class Promise : public ::testing::Test {
protected:
  std::size_t invalid_count() const { return logs.count_ending(" invalid promise"); }

  kavrone::test::log_capture logs;
};

// Records what reaches a promise's handlers.
template <typename T>
struct outcome {
  int resolved = 0;
  int rejected = 0;
  std::optional<T> value;
  std::error_code error;

  void attach(promise<T>& p) {
    p.then(
        [this](T&& v) {
          ++resolved;
          value = std::move(v);
        },
        [this](std::error_code ec) {
          ++rejected;
          error = ec;
        });
  }
};

TEST_F(Promise, HandlerAttachedFirstGetsTheArgumentItselfInsideResolve) {
  promise<std::string> p;
  std::string argument = long_text;
  const std::string* seen = nullptr;
  p.then(
      [&](std::string&& v) {
        seen = &v;
        EXPECT_TRUE(p.is_resolved());  // the flag is set before the handler runs
        std::string taken = std::move(v);
        EXPECT_EQ(taken, long_text);
      },
      nullptr);
  EXPECT_EQ(seen, nullptr);
  p.resolve(argument);
  EXPECT_EQ(seen, &argument);
  EXPECT_TRUE(argument.empty());  // a named object is given away like a temporary

  // Nothing was stored: a later then sees the value made at creation.
  std::optional<std::string> later;
  p.then([&](std::string&& v) { later = v; }, nullptr);
  EXPECT_EQ(later, "");
  EXPECT_EQ(invalid_count(), 0u);
}

TEST_F(Promise, ValueStoredWhenNoHandlerAndDeliveredInsideThen) {
  promise<std::string> p;
  std::string argument = long_text;
  p.resolve(argument);
  EXPECT_TRUE(argument.empty());
  EXPECT_TRUE(p.is_resolved());
  EXPECT_FALSE(p.is_rejected());

  // The handler gets the stored value as an rvalue; what it leaves stays stored.
  std::vector<std::string> seen;
  p.then([&](std::string&& v) { seen.push_back(v); }, nullptr);
  EXPECT_EQ(seen.size(), 1u);
  p.then(
      [&](std::string&& v) {
        seen.push_back(v);
        v = "changed";
      },
      nullptr);
  p.then([&](std::string&& v) { seen.push_back(v); }, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{long_text, long_text, "changed"}));

  // Values that are not T are converted, and const objects are copied, not moved.
  promise<std::string> q;
  q.resolve("text");
  outcome<std::string> oq;
  oq.attach(q);
  EXPECT_EQ(oq.value, "text");
  const std::string fixed = long_text;
  promise<std::string> r;
  r.resolve(fixed);
  EXPECT_EQ(fixed, long_text);
}

TEST_F(Promise, RejectRunsTheRejectHandlerOnceBeforeOrAfterThen) {
  for (const bool then_first : {true, false}) {
    for (const std::error_code& ec : {internal, generic_io}) {
      SCOPED_TRACE(then_first ? "then first" : "reject first");
      promise<int> p;
      outcome<int> o;
      if (then_first) o.attach(p);
      p.reject(ec);
      if (!then_first) o.attach(p);
      EXPECT_TRUE(p.is_rejected());
      EXPECT_FALSE(p.is_resolved());
      EXPECT_EQ(o.rejected, 1);
      EXPECT_EQ(o.resolved, 0);
      EXPECT_EQ(o.error, ec);  // other categories travel unchanged
    }
  }
  // kavrone::error_t converts on the way in.
  promise<void> v;
  v.reject(kavrone::error_t::already_exists);
  std::error_code got;
  v.then(nullptr, [&](std::error_code ec) { got = ec; });
  EXPECT_EQ(got, exists);
  EXPECT_EQ(invalid_count(), 0u);
}

TEST_F(Promise, RejectWithoutHandlerStoresErrorForALaterThen) {
  promise<int> p;
  int resolved = 0;
  p.then([&](int&&) { ++resolved; }, nullptr);  // callers that ignore failures
  p.reject(internal);
  EXPECT_EQ(resolved, 0);
  std::error_code got;
  p.then([&](int&&) { ++resolved; }, [&](std::error_code ec) { got = ec; });
  EXPECT_EQ(got, internal);
  EXPECT_EQ(resolved, 0);
}

TEST_F(Promise, SecondThenOnSettledPromiseSeesOnlyWhatWasStored) {
  // The first handlers received the outcome directly, so the state kept the defaults.
  promise<int> p;
  outcome<int> first;
  first.attach(p);
  p.resolve(7);
  EXPECT_EQ(first.value, 7);
  outcome<int> second;
  second.attach(p);
  EXPECT_EQ(second.value, 0);  // plain types start at zero

  promise<int> q;
  outcome<int> qfirst;
  qfirst.attach(q);
  q.reject(internal);
  outcome<int> qsecond;
  qsecond.attach(q);
  EXPECT_EQ(qsecond.rejected, 1);
  EXPECT_EQ(qsecond.error, std::error_code());
  EXPECT_EQ(qsecond.error.value(), 0);
}

TEST_F(Promise, ThenWhilePendingReplacesTheHandlers) {
  promise<int> p;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  int old_calls = 0;
  p.then([&old_calls, token](int&&) { ++old_calls; }, nullptr);
  token.reset();
  EXPECT_FALSE(watch.expired());
  outcome<int> o;
  o.attach(p);
  EXPECT_TRUE(watch.expired());  // the replaced handler is destroyed
  p.resolve(3);
  EXPECT_EQ(old_calls, 0);
  EXPECT_EQ(o.value, 3);
}

TEST_F(Promise, InvalidSettleLogsAndChangesNothing) {
  enum class first_step { resolve, reject, move_away };
  struct step_case {
    const char* name;
    first_step first;
    bool second_is_resolve;
    const char* routine;
  };
  const step_case cases[] = {
      {"resolve twice", first_step::resolve, true, "::resolve "},
      {"resolve after reject", first_step::reject, true, "::resolve "},
      {"reject after resolve", first_step::resolve, false, "::reject "},
      {"reject twice", first_step::reject, false, "::reject "},
      {"resolve moved-from", first_step::move_away, true, "::resolve "},
      {"reject moved-from", first_step::move_away, false, "::reject "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    promise<std::string> p;
    outcome<std::string> o;
    o.attach(p);
    std::optional<promise<std::string>> thief;
    switch (c.first) {
      case first_step::resolve: p.resolve(std::string("one")); break;
      case first_step::reject: p.reject(internal); break;
      case first_step::move_away: thief.emplace(std::move(p)); break;
    }
    const bool was_resolved = p.is_resolved();
    const bool was_rejected = p.is_rejected();
    const outcome<std::string> before = o;

    std::string argument = long_text;
    if (c.second_is_resolve) {
      p.resolve(argument);
    } else {
      p.reject(exists);
    }
    EXPECT_EQ(argument, long_text);  // not moved from
    EXPECT_EQ(p.is_resolved(), was_resolved);
    EXPECT_EQ(p.is_rejected(), was_rejected);
    EXPECT_EQ(o.resolved, before.resolved);
    EXPECT_EQ(o.rejected, before.rejected);
    EXPECT_EQ(o.value, before.value);
    EXPECT_EQ(o.error, before.error);
    ASSERT_EQ(logs.errors().size(), 1u);
    EXPECT_EQ(invalid_count(), 1u);
    EXPECT_NE(logs.errors()[0].find("promise.h:"), std::string::npos) << logs.errors()[0];
    EXPECT_NE(logs.errors()[0].find(c.routine), std::string::npos) << logs.errors()[0];
    if (thief) {
      // The promise that took the state is untouched and still works.
      EXPECT_FALSE(thief->is_resolved() || thief->is_rejected());
      thief->resolve(std::string("late"));
      EXPECT_EQ(o.value, "late");
    }
  }

  // Nothing is logged at level 0; the call still changes nothing.
  logs.clear();
  klog::set_level(0);
  promise<void> v;
  v.resolve();
  v.resolve();
  v.reject(internal);
  EXPECT_TRUE(logs.errors().empty());
  EXPECT_TRUE(v.is_resolved());
  EXPECT_FALSE(v.is_rejected());
}

TEST_F(Promise, HandlerSettlingItsOwnPromiseMeetsTheSettleCheck) {
  promise<int> p;
  int rejected = 0;
  p.then([&](int&&) { p.reject(internal); }, [&](std::error_code) { ++rejected; });
  p.resolve(1);
  EXPECT_EQ(rejected, 0);
  EXPECT_TRUE(p.is_resolved());
  EXPECT_EQ(invalid_count(), 1u);
}

TEST_F(Promise, ThrowingHandlerLeavesThePromiseSettled) {
  promise<int> p;
  p.then([](int&&) { throw std::runtime_error("handler"); }, nullptr);
  EXPECT_THROW(p.resolve(1), std::runtime_error);
  EXPECT_TRUE(p.is_resolved());
  p.resolve(2);
  EXPECT_EQ(invalid_count(), 1u);

  promise<void> q;
  q.reject(internal);
  EXPECT_THROW(q.then(nullptr, [](std::error_code) { throw std::runtime_error("late"); }), std::runtime_error);
  EXPECT_TRUE(q.is_rejected());
}

TEST_F(Promise, LastCopyOfPendingPromiseDestroysHandlersUnrun) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  int calls = 0;
  {
    promise<int> p;
    promise<int> copy = p;
    p.then([&calls, token](int&&) { ++calls; }, [&calls, token](std::error_code) { ++calls; });
    token.reset();
    { promise<int> dropped = std::move(p); }
    EXPECT_FALSE(watch.expired());  // one copy is left
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(calls, 0);
}

// Handlers re-entering their own promise: the handler that runs must survive a then that
// replaces it, and the state must survive the promise it was reached through being reassigned.
TEST_F(Promise, HandlersMayReenterTheirOwnPromise) {
  promise<std::string> p;
  std::vector<std::string> seen;
  p.then(
      [&](std::string&& v) {
        auto big = std::make_shared<std::string>(long_text);  // something for ASan to watch
        seen.push_back(v);
        p.then([&, big](std::string&& again) { seen.push_back("again:" + again); }, nullptr);
        seen.push_back(*big);
      },
      nullptr);
  p.resolve(std::string("v"));
  EXPECT_EQ(seen, (std::vector<std::string>{"v", "again:", long_text}));

  // The only copy, destroyed by the handler while resolve runs through it.
  auto holder = std::make_unique<promise<int>>();
  int calls = 0;
  holder->then(
      [&](int&&) {
        holder.reset();
        ++calls;
      },
      nullptr);
  holder->resolve(1);
  EXPECT_EQ(calls, 1);

  auto h2 = std::make_unique<promise<int>>();
  h2->then(
      [&](int&&) {
        *h2 = promise<int>();  // the settled state loses its last outside copy here
        ++calls;
      },
      nullptr);
  h2->resolve(5);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(h2->is_resolved());

  // The same through then on a settled promise, whose handler reads the stored value.
  auto only = std::make_unique<promise<std::string>>();
  only->resolve(long_text);
  std::string after;
  only->then(
      [&](std::string&& v) {
        only.reset();
        after = v;
      },
      nullptr);
  EXPECT_EQ(after, long_text);
  EXPECT_EQ(invalid_count(), 0u);
}

// A handler holding a copy of its own promise would keep the state alive for ever if the
// state held on to its handlers after settling; LeakSanitizer reports that at exit.
TEST_F(Promise, SettledPromiseReleasesHandlersThatHoldIt) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    promise<int> p;
    p.then([p, token](int&&) {}, [p, token](std::error_code) {});
    token.reset();
    p.resolve(1);
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(Promise, ThenWithFunctionOnRejectedPromiseSkipsIt) {
  promise<int> p;
  p.reject(internal);
  int called = 0;
  promise<std::string> r = p.then([&](int&&) {
    ++called;
    return promise<std::string>();
  });
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(r.is_rejected());
  outcome<std::string> o;
  o.attach(r);
  EXPECT_EQ(o.error, internal);
}

TEST_F(Promise, ThenWithFunctionFollowsTheProducedPromise) {
  for (const bool produced_rejects : {false, true}) {
    SCOPED_TRACE(produced_rejects ? "produced rejects" : "produced resolves");
    promise<int> source;
    promise<std::string> produced;  // the inner operation's own copy
    int got = -1;
    promise<std::string> r = source.then([&, produced](int&& v) {
      got = v;
      return produced;
    });
    outcome<std::string> o;
    o.attach(r);
    source.resolve(41);
    EXPECT_EQ(got, 41);
    EXPECT_FALSE(r.is_resolved() || r.is_rejected());  // waits for the produced promise
    if (produced_rejects) {
      produced.reject(generic_io);
      EXPECT_EQ(o.rejected, 1);
      EXPECT_EQ(o.error, generic_io);
    } else {
      produced.resolve(long_text);
      EXPECT_EQ(o.value, long_text);
    }
    EXPECT_EQ(o.resolved + o.rejected, 1);
  }
}

TEST_F(Promise, ChainsAcrossValueTypesIncludingVoid) {
  promise<void> start;
  std::vector<std::string> trace;
  promise<int> counted = start.then([&] {
    trace.push_back("start");
    promise<int> n;
    n.resolve(2);  // already settled when it is returned
    return n;
  });
  promise<void> done = counted
                           .then([&](int&& n) {
                             trace.push_back("n=" + std::to_string(n));
                             promise<std::string> s;
                             s.resolve(std::string(static_cast<std::size_t>(n), 'a'));
                             return s;
                           })
                           .then([&](std::string&& s) {
                             trace.push_back(s);
                             promise<void> v;
                             v.resolve();
                             return v;
                           });
  EXPECT_TRUE(trace.empty());
  EXPECT_FALSE(done.is_resolved());
  start.resolve();
  EXPECT_EQ(trace, (std::vector<std::string>{"start", "n=2", "aa"}));
  EXPECT_TRUE(done.is_resolved());

  // A failure in the middle skips the rest and reaches the end.
  promise<int> head;
  int later_steps = 0;
  promise<int> tail = head.then([](int&&) {
                            promise<int> failing;
                            failing.reject(kavrone::error_t::invalid_params);
                            return failing;
                          })
                          .then([&](int&& v) {
                            ++later_steps;
                            promise<int> next;
                            next.resolve(std::move(v));
                            return next;
                          });
  head.resolve(1);
  EXPECT_EQ(later_steps, 0);
  outcome<int> o;
  o.attach(tail);
  EXPECT_EQ(o.error, kavrone::make_error_code(kavrone::error_t::invalid_params));
}

TEST_F(Promise, PromiseWithoutStateCannotBeFollowed) {
  // A continuation attached to a moved-from promise would wait for ever; it is told instead.
  promise<int> p;
  promise<int> taken = std::move(p);
  std::error_code got;
  p.then([](int&&) {}, [&](std::error_code ec) { got = ec; });
  EXPECT_EQ(got, std::errc::invalid_argument);
  EXPECT_EQ(invalid_count(), 1u);

  // ... and so does the promise chained behind a function that hands back a moved-from one.
  promise<int> source;
  promise<int> r = source.then([](int&&) {
    promise<int> gone;
    promise<int> keeper = std::move(gone);
    return gone;
  });
  source.resolve(1);
  EXPECT_TRUE(r.is_rejected());
  EXPECT_FALSE(p.is_resolved() || p.is_rejected());
}

TEST_F(Promise, AllCollectsValuesInInputOrder) {
  // No inputs: resolved with an empty vector before it returns.
  auto none = promise<int>::all({});
  outcome<std::vector<int>> on;
  on.attach(none);
  EXPECT_EQ(on.value, std::vector<int>{});

  std::vector<promise<std::string>> inputs(3);
  auto all = promise<std::string>::all(inputs);
  outcome<std::vector<std::string>> o;
  o.attach(all);
  inputs[2].resolve(std::string("third"));
  inputs[0].resolve(std::string("first"));
  EXPECT_FALSE(all.is_resolved());
  inputs[1].resolve(std::string("second"));
  EXPECT_EQ(o.value, (std::vector<std::string>{"first", "second", "third"}));

  // Inputs settled before the call take effect during it.
  std::vector<promise<int>> ready(2);
  ready[0].resolve(10);
  ready[1].resolve(20);
  auto at_once = promise<int>::all(ready);
  outcome<std::vector<int>> oa;
  oa.attach(at_once);
  EXPECT_EQ(oa.value, (std::vector<int>{10, 20}));

  // std::vector<bool> hands out proxies, not references.
  std::vector<promise<bool>> flags(2);
  auto both = promise<bool>::all(flags);
  flags[1].resolve(true);
  flags[0].resolve(false);
  outcome<std::vector<bool>> ob;
  ob.attach(both);
  EXPECT_EQ(ob.value, (std::vector<bool>{false, true}));
}

TEST_F(Promise, AllRejectsWithTheFirstFailure) {
  std::vector<promise<int>> inputs(3);
  auto all = promise<int>::all(inputs);
  outcome<std::vector<int>> o;
  o.attach(all);
  inputs[0].resolve(1);
  inputs[1].reject(exists);
  EXPECT_EQ(o.rejected, 1);
  EXPECT_EQ(o.error, exists);
  inputs[2].resolve(3);
  inputs[2].reject(internal);  // invalid: input 2 already resolved
  EXPECT_EQ(o.rejected, 1);
  EXPECT_EQ(o.resolved, 0);
  EXPECT_EQ(invalid_count(), 1u);  // only the bad settle above, nothing from the combinator

  std::vector<promise<int>> later(2);
  auto second = promise<int>::all(later);
  later[1].reject(internal);
  later[0].reject(generic_io);
  outcome<std::vector<int>> o2;
  o2.attach(second);
  EXPECT_EQ(o2.error, internal);
}

TEST_F(Promise, AnyResolvedTakesTheFirstValue) {
  // No inputs: rejected with code 22 of the generic category before it returns.
  auto none = promise<int>::any_resolved({});
  outcome<int> on;
  on.attach(none);
  EXPECT_EQ(on.rejected, 1);
  EXPECT_EQ(on.error.value(), 22);
  EXPECT_EQ(on.error.category(), std::generic_category());

  struct step {
    std::size_t input;
    bool resolve;
    int value;
    std::error_code error;
  };
  struct any_case {
    const char* name;
    std::vector<step> steps;
    std::optional<int> value;        // expected value, if it resolves
    std::error_code error;           // expected error, if it rejects
  };
  const any_case cases[] = {
      {"all rejected: the last to settle", {{1, false, 0, internal}, {2, false, 0, generic_io}, {0, false, 0, exists}},
       std::nullopt, exists},
      {"resolves after others rejected", {{0, false, 0, internal}, {2, false, 0, exists}, {1, true, 5, {}}}, 5, {}},
      {"first value wins", {{2, true, 7, {}}, {0, true, 8, {}}, {1, false, 0, internal}}, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<promise<int>> inputs(3);
    auto any = promise<int>::any_resolved(inputs);
    outcome<int> o;
    o.attach(any);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      if (s.resolve) {
        inputs[s.input].resolve(s.value);
      } else {
        inputs[s.input].reject(s.error);
      }
      if (i + 1 < c.steps.size() && !c.value) {
        EXPECT_FALSE(any.is_rejected());  // not before every input has failed
      }
    }
    EXPECT_EQ(o.resolved + o.rejected, 1);
    EXPECT_EQ(o.value, c.value);
    if (!c.value) {
      EXPECT_EQ(o.error, c.error);
    }
  }

  // promise<void> has it too.
  std::vector<promise<void>> voids(2);
  voids[0].reject(internal);
  auto any_void = promise<void>::any_resolved(voids);
  voids[1].resolve();
  EXPECT_TRUE(any_void.is_resolved());
  EXPECT_EQ(invalid_count(), 0u);
}

TEST_F(Promise, ExpectedHoldsAValueOrOnlyItsAbsence) {
  kavrone::expected<int> number = 5;
  EXPECT_TRUE(static_cast<bool>(number));
  EXPECT_EQ(number.get(), 5);
  kavrone::expected<std::string> text = "abc";
  EXPECT_TRUE(static_cast<bool>(text));
  EXPECT_EQ(text.get(), "abc");
  EXPECT_TRUE(logs.errors().empty());

  kavrone::expected<std::string> missing = std::exception();
  EXPECT_FALSE(static_cast<bool>(missing));
  EXPECT_EQ(missing.get(), "");
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_EQ(logs.count_ending(" unexpected value"), 1u);
  EXPECT_NE(logs.errors()[0].find("expected.h:"), std::string::npos) << logs.errors()[0];
  EXPECT_NE(logs.errors()[0].find("::get "), std::string::npos) << logs.errors()[0];

  // Derived exception objects, as the IPP accessors pass them; plain types read as zero.
  const kavrone::expected<int> wrong_type = std::invalid_argument("wrong type");
  EXPECT_FALSE(static_cast<bool>(wrong_type));
  EXPECT_EQ(wrong_type.get(), 0);
  EXPECT_EQ(logs.count_ending(" unexpected value"), 2u);
}

}  // namespace
