#pragma once
// How a persistent class joins the change-event path, and how code reacts to its changes.
//
// Every row change of a set-up class becomes one "olvane_database_change_event"
// ({"action": 0 create | 1 update | 2 delete, "data": record, "previous": record on update}),
// published on "notification://local" once the write is committed (a rolled-back write
// publishes nothing). The demultiplexer hands it to the class's handler, which emits it on
// the class's create, update or delete channel; listeners there receive typed objects.
//
// A class (see tag.h for the model) declares:
//
//   class widget : public olvane::persistent<widget> {
//   public:
//     static olvane::class_table& table_info();
//     widget(std::uint64_t oid, const kavrone::any& record);
//     ...
//     // Table, statements, table listener and demultiplexer handler.
//     static bool initialize_class() { return olvane::initialize_class<widget>(); }
//   };
//
// and, once it exists, one line in persistent_classes() (oclass_setup.cpp), in the fixed
// set-up order. Code that reacts to changes keeps the handle it gets:
//
//   auto handle = olvane::listen_update<widget>([](const widget& before, const widget& after) {...});
//   // called until `handle` is released
//
// Everything here runs on the run-loop thread.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/scoped_operation.h"
#include "libolvane/object.h"

namespace olvane {

// The event name of every change event.
inline constexpr const char* database_change_event = "olvane_database_change_event";

// --- typed listeners and channels -------------------------------------------------------

// The root of all listeners.
class listener_base {
public:
  virtual ~listener_base() = default;
};

// A listener holding its callable `C`; handle() builds the typed arguments from an event.
template <class C>
class _listener : public listener_base {
public:
  explicit _listener(C callable) : callable_(std::move(callable)) {}
  // Called by the channel's emit with the oid read from "data"."oid" and the whole event.
  virtual void handle(std::uint64_t oid, const kavrone::any& event) = 0;

protected:
  C callable_;
};

// Receives the created object, built from (oid, event "data").
template <class T>
class object_create_event_listener : public _listener<std::function<void(const T&)>> {
public:
  using callable = std::function<void(const T&)>;
  using _listener<callable>::_listener;
  // What the listeners of one event share: the object is built once per event, not once
  // per listener (a service's event reaches several).
  struct arguments {
    const T object;
    arguments(std::uint64_t oid, const kavrone::any& event) : object(oid, event["data"]) {}
  };
  void handle(std::uint64_t oid, const kavrone::any& event) override { deliver(arguments(oid, event)); }
  void deliver(const arguments& built) {
    if (this->callable_) this->callable_(built.object);
  }
};

// Receives (previous, current), built from the event's "previous" and "data".
template <class T>
class object_update_event_listener : public _listener<std::function<void(const T&, const T&)>> {
public:
  using callable = std::function<void(const T&, const T&)>;
  using _listener<callable>::_listener;
  struct arguments {
    const T previous;
    const T current;
    arguments(std::uint64_t oid, const kavrone::any& event)
        : previous(oid, event["previous"]), current(oid, event["data"]) {}
  };
  void handle(std::uint64_t oid, const kavrone::any& event) override { deliver(arguments(oid, event)); }
  void deliver(const arguments& built) {
    if (this->callable_) this->callable_(built.previous, built.current);
  }
};

// Receives the deleted object as it was, built from (oid, event "data") as for a creation;
// a type of its own so that the delete channel is not the create channel.
template <class T>
class object_delete_event_listener : public object_create_event_listener<T> {
public:
  using object_create_event_listener<T>::object_create_event_listener;
};

// A channel of listeners of type L (holding a C).
template <class C, class L>
class event_channel {
public:
  virtual ~event_channel() = default;
  // A new listener holding `callable`.
  virtual std::shared_ptr<L> make_listener(C callable) { return std::make_shared<L>(std::move(callable)); }
  // Offers one event to the listeners.
  virtual void emit(std::uint64_t oid, const kavrone::any& event) = 0;
};

// Listeners are held weakly and called in registration order. A listener registered while
// an event is emitted receives that event too; one released before the walk reaches it is
// not called. A listener may register or release listeners (itself included) while it runs.
template <class C, class L>
class repeating_event_channel : public event_channel<C, L> {
public:
  // Registers `callable`; it is called until the returned handle (every copy) is released.
  std::shared_ptr<L> listen(C callable) {
    auto listener = this->make_listener(std::move(callable));
    listeners_.push_back(listener);
    return listener;
  }

  void emit(std::uint64_t oid, const kavrone::any& event) override {
    // std::list keeps `it` valid across appends. Only the outermost walk erases, so that an
    // emit nested in a listener's call (one that runs the loop) never frees an entry an
    // outer walk stands on.
    const bool outermost = depth_ == 0;
    struct nesting {
      int& depth;
      explicit nesting(int& d) : depth(d) { ++depth; }
      ~nesting() { --depth; }
    } guard(depth_);
    // Built for the first listener still held, then handed to every later one as it is.
    std::optional<typename L::arguments> built;
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (auto listener = it->lock()) {
        if (!built) built.emplace(oid, event);
        listener->deliver(*built);
        ++it;
      } else if (outermost) {
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Entries in the list, released ones included until the next emit (tests, statistics).
  std::size_t size() const noexcept { return listeners_.size(); }

private:
  std::list<std::weak_ptr<L>> listeners_;
  int depth_ = 0;
};

// The three channels of class T, one each per process, made on first use.
template <class T>
struct channels {
  using create_channel = repeating_event_channel<std::function<void(const T&)>, object_create_event_listener<T>>;
  using update_channel =
      repeating_event_channel<std::function<void(const T&, const T&)>, object_update_event_listener<T>>;
  using delete_channel = repeating_event_channel<std::function<void(const T&)>, object_delete_event_listener<T>>;

  static create_channel& created() {
    static create_channel channel;
    return channel;
  }
  static update_channel& updated() {
    static update_channel channel;
    return channel;
  }
  static delete_channel& deleted() {
    static delete_channel channel;
    return channel;
  }
};

// Registration on T's channels; the listener lives as long as the returned handle.
template <class T>
std::shared_ptr<object_create_event_listener<T>> listen_create(std::function<void(const T&)> callable) {
  return channels<T>::created().listen(std::move(callable));
}
template <class T>
std::shared_ptr<object_update_event_listener<T>> listen_update(std::function<void(const T&, const T&)> callable) {
  return channels<T>::updated().listen(std::move(callable));
}
template <class T>
std::shared_ptr<object_delete_event_listener<T>> listen_delete(std::function<void(const T&)> callable) {
  return channels<T>::deleted().listen(std::move(callable));
}

// --- demultiplexer ----------------------------------------------------------------------

// A class's handler: (action, oid from "data"."oid", the whole event).
using change_event_handler =
    std::function<void(const kavrone::database::action_t&, const std::uint64_t&, const kavrone::any&)>;

// The one subscriber of change events on the typed side: routes each event by its
// "data"."table" to the handler of that table. Process-wide, made on first use, never freed.
class object_change_event_demux {
public:
  static object_change_event_demux& instance();

  // Installs the handler of `type`; a type that has one keeps it (WARNING logged).
  void listen(const std::string& type, change_event_handler handler);
  // Removes the handler of `type` (WARNING when there is none).
  void unlisten(const std::string& type);
  void unlisten_all();
  // Subscribes again (after the notification service lost its subscribers, for instance).
  void reset_db_change_subscription();
  // The subscription's callback: hands `event` to its table's handler. Always true.
  bool handle_change_event(const kavrone::any& event);
  // Whether `type` has a handler.
  bool has_handler(const std::string& type) const { return handlers_.count(type) != 0; }

  object_change_event_demux(const object_change_event_demux&) = delete;
  object_change_event_demux& operator=(const object_change_event_demux&) = delete;

private:
  object_change_event_demux();
  void subscribe();

  kavrone::scoped_operation subscription_;
  std::unordered_map<std::string, change_event_handler> handlers_;
};

// --- class set-up -----------------------------------------------------------------------

// The handler that initialize_class<T> installs: action 0/1/2 emit on T's create, update or
// delete channel; other actions do nothing.
template <class T>
change_event_handler class_change_handler() {
  return [](const kavrone::database::action_t& action, const std::uint64_t& oid, const kavrone::any& event) {
    switch (action) {
      case kavrone::database::action_t::insert:
        channels<T>::created().emit(oid, event);
        break;
      case kavrone::database::action_t::update:
        channels<T>::updated().emit(oid, event);
        break;
      case kavrone::database::action_t::remove:
        channels<T>::deleted().emit(oid, event);
        break;
      default:
        break;
    }
  };
}

// Sets class T up on the process's open database: its table, indexes, revision table and
// statements (object::create_table), its table listener (replacing an earlier one, so a
// class never publishes twice), and its demultiplexer handler. True when the table step
// succeeded; a failure is also left in the database manager's error state.
template <class T>
bool initialize_class() {
  const kavrone::error_t created = object::create_table(T::table_info());
  object::setup_database_notifications<T>();
  object_change_event_demux::instance().listen(T::table_name(), class_change_handler<T>());
  return created == kavrone::error_t::ok;
}

// One persistent class in the set-up order.
struct class_entry {
  std::string name;  // the class, for the failure message ("olvane::tag")
  bool (*initialize)();
};

// The classes of this build in their fixed set-up order: configuration, service, subnet,
// user, rule, message, host, tag, condition_template, job, trash.
const std::vector<class_entry>& persistent_classes();

// Sets up `classes` in order on the process's open database, stopping at the first whose
// set-up leaves the manager failed (ERROR naming it): database_error then, ok otherwise.
kavrone::error_t setup_database(const std::vector<class_entry>& classes = persistent_classes());

}  // namespace olvane
