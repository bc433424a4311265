/*
 * Exercises the shared notification service inside one process: handlers are subscribed, payloads
 * published, and the run loop is then run so that the handlers fill a log or a counter. Publishing
 * only queues a task, so nothing shows up until run_tasks or pump_until has run the loop. The
 * service and the loop are shared by all tests, which is why each test uses event names of its
 * own. A subscription ends when its scoped_operation is released or when its handler answers
 * false.
 */
#include "kavrone/notification.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/runloop.h"
#include "loop_support.h"

namespace {

using kavrone::any;
using kavrone::notification;
using kavrone::scoped_operation;

notification& service() { return notification::shared(); }
const kavrone::uri& local() { return notification::local_resource(); }

// Runs every queued task, including tasks queued by the tasks themselves.
void run_tasks() { kavrone::runloop::shared().run(kavrone::runloop::nowait); }

// A subscription whose handler records "<name>:<payload>" into a shared log.
scoped_operation subscribe(const std::string& event, const std::string& name, std::vector<std::string>& log,
                           std::uint64_t source = 0, bool keep = true) {
  scoped_operation handle;
  service().subscribe(
      local(), source, event,
      [&log, name, keep](const any& payload) {
        log.push_back(name + ":" + payload.to_string());
        // The answer decides the subscription's fate: true keeps it, false ends it after this
        // payload.
        return keep;
      },
      [&handle](scoped_operation op) { handle = std::move(op); });
  // For the local resource the reply runs inside subscribe, so the handle is filled by now. The
  // reply writes to this local variable by reference and must not run after the return.
  return handle;
}

TEST(Notification, DeliversLaterAsTasksInPublishAndSubscriptionOrder) {
  run_tasks();
  // Declared before the handles and so destroyed after them, because the handlers write to it by
  // reference.
  std::vector<std::string> log;
  const auto a = subscribe("order_event", "a", log);
  const auto b = subscribe("order_event", "b", log);
  ASSERT_TRUE(static_cast<bool>(a));
  service().publish(local(), 0, 0, "order_event", any("1"));
  service().publish(local(), 0, 0, "order_event", any("2"));
  EXPECT_TRUE(log.empty()) << "a handler ran inside publish";
  run_tasks();
  // Each publish is one round over all subscribers, so both handlers see "1" before either sees
  // "2".
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "a:2", "b:2"}));
}

TEST(Notification, ReleasedHandleAndFalseAnswerEndSubscriptions) {
  std::vector<std::string> log;
  auto released = subscribe("end_event", "released", log);
  // With keep set to false the handler logs once:1, ends its own subscription and never sees "2".
  const auto once = subscribe("end_event", "once", log, 0, false);
  const auto stays = subscribe("end_event", "stays", log);
  service().publish(local(), 0, 0, "end_event", any("1"));
  // Released after publish, before the delivery runs: it receives nothing.
  auto copy = released;
  released.reset();
  copy.reset();
  run_tasks();
  service().publish(local(), 0, 0, "end_event", any("2"));
  run_tasks();
  EXPECT_EQ(log, (std::vector<std::string>{"once:1", "stays:1", "stays:2"}));
}

TEST(Notification, WithoutReplyASubscriptionLastsUntilItsHandlerSaysNo) {
  int calls = 0;
  // A null reply means no handle to release, so only the answer can end this one. Call 1 gives 1 <
  // 2, true; call 2 gives 2 < 2, false; the third payload finds no handler and the count stays at
  // 2.
  service().subscribe(local(), 0, "no_reply_event", [&calls](const any&) { return ++calls < 2; }, nullptr);
  for (int i = 0; i < 3; ++i) service().publish(local(), 0, 0, "no_reply_event", any::null());
  run_tasks();
  EXPECT_EQ(calls, 2);
}

TEST(Notification, EndedSubscriptionsGoWithoutADelivery) {
  run_tasks();
  std::vector<std::string> log;
  const auto stays = subscribe("seldom_event", "stays", log);
  // Each subscription's handler holds a share of `token`: a record kept after its end keeps
  // the share.
  const auto token = std::make_shared<int>(0);
  for (int i = 0; i < 1000; ++i) {
    scoped_operation handle;
    service().subscribe(
        local(), 0, "seldom_event", [token](const any&) { return true; },
        [&handle](scoped_operation op) { handle = std::move(op); });
  }
  // Had every ended record been kept, the count would be over 1000. The bound leaves room for a
  // few ended records still waiting to be cleared, and no publish has happened yet that could have
  // cleared them.
  EXPECT_LT(token.use_count(), 40);
  service().publish(local(), 0, 0, "seldom_event", any("1"));
  run_tasks();
  EXPECT_EQ(log, std::vector<std::string>{"stays:1"});
}

TEST(Notification, SourceFilters) {
  std::vector<std::string> log;
  const auto five = subscribe("source_event", "five", log, 5);
  const auto all = subscribe("source_event", "all", log, 0);
  // The third argument is the source. A filter of 5 accepts only source 5, while a filter of 0
  // accepts every source, so "s6" reaches "all" alone.
  service().publish(local(), 0, 5, "source_event", any("s5"));
  service().publish(local(), 0, 6, "source_event", any("s6"));
  run_tasks();
  EXPECT_EQ(log, (std::vector<std::string>{"five:s5", "all:s5", "all:s6"}));
}

TEST(Notification, AnnouncementAndTargetedDelivery) {
  run_tasks();
  std::vector<any> announcements;
  scoped_operation watch;
  service().subscribe(
      local(), 0, notification::subscribe_event,
      [&announcements](const any& payload) {
        if (payload["event"].to_string() == "targeted_event") announcements.push_back(payload);
        return true;
      },
      [&watch](scoped_operation op) { watch = std::move(op); });

  std::vector<std::string> log;
  const auto other = subscribe("targeted_event", "other", log);
  const auto target = subscribe("targeted_event", "target", log, 7, false);
  // Announcements are queued like other payloads, so the loop has to run before they can be
  // counted.
  run_tasks();
  ASSERT_EQ(announcements.size(), 2u);  // one per subscription, none for the watch itself
  EXPECT_EQ(announcements[1]["source_oid"].to_uint64(), 7u);
  const std::uint64_t oid = announcements[1]["subscription_oid"].to_uint64();
  EXPECT_NE(oid, announcements[0]["subscription_oid"].to_uint64());

  // Reaches the target alone, whatever its source filter; its false answer removes it.
  service().publish(local(), oid, 9, "targeted_event", any("t1"));
  // The first payload got through with source 9 despite the filter of 7, and its false answer
  // ended the target. This one has the matching source but nobody left to receive it.
  service().publish(local(), oid, 7, "targeted_event", any("t2"));
  run_tasks();
  EXPECT_EQ(log, (std::vector<std::string>{"target:t1"}));
}

TEST(Notification, SubscriptionsBetweenPublishAndDelivery) {
  std::vector<std::string> log;
  const auto first = subscribe("late_event", "first", log);
  service().publish(local(), 0, 0, "late_event", any("x"));
  // Still receives "x", because the handlers are picked when the task runs, not when publish is
  // called.
  const auto late = subscribe("late_event", "late", log);
  // No entry at publish time: dropped, even though a subscriber appears before delivery.
  service().publish(local(), 0, 0, "never_seen_event", any("y"));
  const auto unseen = subscribe("never_seen_event", "unseen", log);
  run_tasks();
  EXPECT_EQ(log, (std::vector<std::string>{"first:x", "late:x"}));
}

TEST(Notification, HandlersMayChangeSubscriptionsDuringADelivery) {
  std::vector<std::string> log;
  std::vector<scoped_operation> added;
  scoped_operation victim = subscribe("reentrant_event", "victim-placeholder", log);
  victim.reset();  // an inactive record at the front of the list
  scoped_operation adder;
  service().subscribe(
      local(), 0, "reentrant_event",
      [&](const any& payload) {
        log.push_back("adder:" + payload.to_string());
        added.push_back(subscribe("reentrant_event", "added", log));
        victim = scoped_operation();
        service().publish(local(), 0, 0, "reentrant_event", any::null());  // queued, not nested
        return payload.to_string() != "stop";
      },
      [&](scoped_operation op) { adder = std::move(op); });
  scoped_operation later = subscribe("reentrant_event", "later", log);
  service().subscribe(
      local(), 0, "reentrant_event",
      [&later](const any&) {
        later.reset();  // a record the walk has already passed
        return true;
      },
      nullptr);
  // The list now holds the inactive record, the adder, "later" and the handler that resets
  // "later". The first round logs adder:stop and later:stop, then drops "later". The null payload
  // queued by the adder makes a second round, where only "added" logs, with an empty text after
  // the colon.
  service().publish(local(), 0, 0, "reentrant_event", any("stop"));
  run_tasks();
  // The subscription made during the walk waits for the next delivery, which the handler
  // queued itself; the adder ended with "stop".
  EXPECT_EQ(log, (std::vector<std::string>{"adder:stop", "later:stop", "added:"}));
}

TEST(Notification, RefusedResourcesAndHandlers) {
  struct refused_case {
    const char* resource;
    bool with_handler;
  };
  const refused_case cases[] = {
      {"http://local", true},
      {"notification://LOCAL", true},  // another host: not this process
      {"notification://local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    bool replied = false;
    bool called = false;
    scoped_operation handle;
    // Stays empty in the last case, which tests a missing handler on a valid resource.
    notification::handler_fn handler;
    if (c.with_handler) handler = [&called](const any&) { return called = true; };
    service().subscribe(kavrone::uri(c.resource), 0, "refused_event", handler, [&](scoped_operation op) {
      replied = true;
      handle = std::move(op);
    });
    // Another host's answer comes later, once its connection has failed.
    EXPECT_TRUE(kavrone::test::pump_until([&] { return replied; }, std::chrono::seconds(90)));
    EXPECT_FALSE(static_cast<bool>(handle));
    // Published to the refused resource and to the local one, so a handler registered under either
    // would set `called`.
    service().publish(kavrone::uri(c.resource), 0, 0, "refused_event", any::null());
    service().publish(local(), 0, 0, "refused_event", any::null());
    run_tasks();
    EXPECT_FALSE(called);
  }
}

}  // namespace
