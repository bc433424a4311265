// Held jobs: documents spooled on this machine kept back until their owner picks a printer,
// and their release to a printer of this agent or of another one.
//
// A hold takes a file that the catch-all queue's backend dropped (root-only, one link, named
// as the backend names it) and moves it into the spool folder; nothing else on the machine can
// be read or removed through it. A release is its owner's (or an administrator's) to make, only
// while the job is held, to a printer the owner may use; the write carries the state and
// destination it read as its precondition, so of two releases at once one wins.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/directory_replies.h"
#include "agent/job_fields.h"
#include "agent/service_fields.h"
#include "kavrone/fs.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/uuid.h"
#include "libolvane/await.h"
#include "libolvane/expression.h"
#include "libolvane/vocabulary.h"
#include "markers.h"
#include "rest.h"
#include "role_link.h"

namespace server {

using kavrone::error_t;
namespace http = kavrone::http;

namespace {

using job_state = ipp::job::state_t;
using olvane::print::job;

constexpr std::string_view vesper_queue_tag = "$vesper_queue";
// The backend's file names: "olvane-job-" and mkstemp's six characters.
constexpr std::string_view dropped_prefix = "olvane-job-";
// What one push sends per request.
constexpr std::size_t push_chunk_size = 64000;
// How long a written job may take to come back by synchronisation.
constexpr std::uint64_t await_timeout_ms = 10000;

void reply_status(const http::message& request, int code, const http::connection::reply_t& reply) {
  http::message response(request, http::code_t{code});
  response.content_type.clear();
  response.add_header("Content-Length", 0);
  reply(response, true);
}

std::string body_text(const http::message& request) {
  return std::string(reinterpret_cast<const char*>(request.body.data()), request.body.size());
}

struct fd_closer {
  int fd = -1;
  explicit fd_closer(int f = -1) : fd(f) {}
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

// The document a hold names, opened and checked on its descriptor: a regular file reached
// without a symbolic link, named as the backend names its files, owned by root or by this
// process's user, readable by nobody else, with one link. Whatever fails is said in `why`.
std::shared_ptr<fd_closer> open_dropped(const std::string& path, struct stat& info, std::string& why) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string::npos ? std::string_view(path)
                                                           : std::string_view(path).substr(slash + 1);
  if (path.empty() || path.front() != '/' || !base.starts_with(dropped_prefix)) {
    why = "not a file of the catch-all queue";
    return nullptr;
  }
  // O_NONBLOCK: a FIFO planted under the name must not hang the run loop on open.
  auto file = std::make_shared<fd_closer>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file->fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  if (::fstat(file->fd, &info) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return nullptr;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    why = "owned by another user";
    return nullptr;
  }
  if ((info.st_mode & 077) != 0) {
    why = "readable by others";
    return nullptr;
  }
  if (info.st_nlink != 1) {
    why = "more than one link";
    return nullptr;
  }
  return file;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Moves the checked file at `from` (open as `file`) to `to`: renamed when both lie on one file
// system, else copied from the descriptor into a new 0600 file and the original removed. The
// name `from` is only acted on while it still names the file that was checked.
bool move_dropped(const std::string& from, int file, const struct stat& checked, const std::string& to) {
  // The spool cleaner spares files younger than its period while their job is on its way: a
  // rename keeps the dropped file's own age, which may already be past it.
  ::futimens(file, nullptr);
  if (::rename(from.c_str(), to.c_str()) == 0) {
    struct stat moved {};
    if (::lstat(to.c_str(), &moved) == 0 && same_file(moved, checked)) return true;
    // Another file took the name after the check: it goes back where it was.
    ::rename(to.c_str(), from.c_str());
    return false;
  }
  if (errno != EXDEV) return false;
  fd_closer out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  bool copied = ::lseek(file, 0, SEEK_SET) == 0;
  char chunk[65536];
  while (copied) {
    const ssize_t n = ::read(file, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    copied = kavrone::fs::write_all(out.fd, chunk, static_cast<std::size_t>(n));
  }
  copied = copied && ::fsync(out.fd) == 0;
  if (!copied) {
    ::unlink(to.c_str());
    return false;
  }
  struct stat still {};
  if (::lstat(from.c_str(), &still) == 0 && same_file(still, checked)) ::unlink(from.c_str());
  return true;
}

// A looked-up user as an authentication would store it: its groups as "group:" tags of its
// provider (the record's own, else `definition`), lower-cased.
olvane::user with_group_tags(const olvane::user& u, const std::string& definition) {
  kavrone::any record = u.to_any();
  const std::string provider = directory_replies::ascii_lower(u.provider().empty() ? definition : u.provider());
  kavrone::any tags = kavrone::any::array();
  for (const std::string& name : olvane::tag_vocabulary::instance().names_of(u.tags)) {
    if (name.starts_with("group:")) {
      tags.push_back(kavrone::any(name));
    } else {
      tags.push_back(kavrone::any("group:" + provider + ":" + name));
    }
  }
  record["tags"] = std::move(tags);
  return olvane::user(0, record);
}

// This machine's address for a user made here: the first interface that is up and not a
// loopback address, else 0.0.0.0.
kavrone::ip::address machine_address() {
  for (const auto& n : kavrone::machine::self().nifs()) {
    if ((n.flags & kavrone::machine::nif::up) == 0) continue;
    if (n.ip_address.is_loopback()) continue;
    return n.ip_address;
  }
  return kavrone::ip::address::v4_any();
}

// The oid a destination URI names: exactly "/services/<digits>".
std::uint64_t service_oid_of(const kavrone::uri& destination) {
  constexpr std::string_view prefix = "/services/";
  const std::string_view path = destination.path;
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return 0;
  std::uint64_t oid = 0;
  for (const char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (oid > (UINT64_MAX - digit) / 10) return 0;
    oid = oid * 10 + digit;
  }
  return oid;
}

std::optional<olvane::service> stored_service(std::uint64_t oid) {
  std::optional<olvane::service> found;
  olvane::service::find_by_oid(oid, [&found](const olvane::service& s) { found = s; });
  return found;
}

std::optional<olvane::user> stored_user(std::uint64_t oid) {
  std::optional<olvane::user> found;
  olvane::object::find<olvane::user>(oid, [&found](const olvane::user& u) { found = u; });
  return found;
}

}  // namespace

// One push of a spool file to the agent that owns the destination: the logged-in link, the
// open file, the buffer every chunk reuses, and whom to answer.
struct agent::file_push {
  kavrone::uri job_resource;
  kavrone::fs::stream_t file;
  kavrone::buffer buffer;
  role_link::link_t link;
  ipp::resource::done_callback reply;
};

std::optional<agent::print_plugin> agent::held_job_plugin(const std::string& provider) {
  std::optional<print_plugin> found;
  olvane::service::find_on_machine(print_provider_type(), kavrone::machine::self(),
                                   [&](const olvane::service& s) {
                                     print_plugin p = print_plugin::from_any(s["plugin"]);
                                     if (p.name != provider) return false;
                                     found = std::move(p);
                                     return true;
                                   });
  // Only a definition this agent holds runs here: a service row may name any program.
  if (found && own_definition(print_provider_type(), found->to_any()) == nullptr) return std::nullopt;
  return found;
}

void agent::hold_job(http::message& request, http::connection::reply_t reply) {
  // The catch-all queue's backend on this machine is the only caller: the key alone is a
  // setting that other machines may share.
  if (!request.peer().address.is_loopback()) {
    KLOG_ERROR("permission denied because % is not on this machine", request.peer());
    reply_status(request, 401, reply);
    return;
  }
  if (!olvane::has_valid_api_key(request)) {
    KLOG_ERROR("permission denied because API key is missing");
    reply_status(request, 401, reply);
    return;
  }
  const std::string text = body_text(request);
  const kavrone::any body = kavrone::json::inflate(text);
  if (!body.is_object()) {
    KLOG_ERROR("unable to parse '%'", text);
    reply_status(request, 400, reply);
    return;
  }
  const std::string user_name = body["user"].to_string();
  const std::string path = body["path"].to_string();
  const std::string name = body["name"].to_string();

  // Checked before anything is looked up or created: a hold is only for a file the backend
  // dropped, and a refused one stays where it is.
  struct stat checked {};
  std::string why;
  std::shared_ptr<fd_closer> file = open_dropped(path, checked, why);
  if (!file) {
    KLOG_ERROR("refusing to hold '%': %", path, why);
    reply_status(request, 400, reply);
    return;
  }

  std::weak_ptr<int> alive = life_;
  http::message answered_to = request;
  find_user_for_held_job(user_name, [this, alive, answered_to, reply, user_name, path, name, file, checked](
                                        error_t found, const olvane::user& u) {
    if (alive.expired()) return;
    if (found != error_t::ok) {
      KLOG_ERROR("unable to find user %", user_name);
      reply_status(answered_to, 400, reply);
      return;
    }
    if (!vesper_queue_option().is_set()) {
      KLOG_ERROR("unable to find vesper queue");
      reply_status(answered_to, 400, reply);
      return;
    }
    // One job whatever the number of catch-all services: the first with a print provider of
    // this machine takes it.
    std::vector<olvane::service> queues;
    olvane::service::for_each_of_type_with_tag(olvane::service::airprint_type(), vesper_queue_tag,
                                               [&queues](const olvane::service& s) { queues.push_back(s); });
    if (queues.empty()) {
      KLOG_ERROR("unable to find vesper queue");
      reply_status(answered_to, 400, reply);
      return;
    }
    std::optional<olvane::service> queue;
    std::optional<print_plugin> plugin;
    for (const olvane::service& s : queues) {
      const provider_printer printer(s["printer"]);
      KLOG_CAT(markers::agent, "service: %", s.to_any());
      if ((plugin = held_job_plugin(printer.provider))) {
        queue = s;
        break;
      }
    }
    if (!queue) {
      KLOG_ERROR("unable to find print plugin");
      reply_status(answered_to, 400, reply);
      return;
    }

    const std::string file_name = kavrone::uuid().to_string("-");
    const std::string target = (kavrone::path(spool()) + kavrone::path(file_name)).string();
    if (!move_dropped(path, file->fd, checked, target)) {
      KLOG_ERROR("unable to move % to %", path, target);
      reply_status(answered_to, 400, reply);
      return;
    }
    ipp::job::options options;
    options.set_name(name);
    really_create_job(*plugin, olvane::print::source{u, kavrone::ip::address::v4_loopback()}, queue->oid, true,
                      options, file_name, [alive, answered_to, reply](error_t status, const job& j) {
                        if (alive.expired()) return;
                        if (status != error_t::ok) {
                          KLOG_ERROR("unable to create job");
                          reply_status(answered_to, 400, reply);
                          return;
                        }
                        KLOG_CAT(markers::agent, "holding job % for %", j.oid, j.owner());
                        reply_status(answered_to, 200, reply);
                      });
  });
}

void agent::find_user_for_held_job(const std::string& name, user_callback reply) {
  // The name matches only itself, letter case aside: "%" or "_" are no wildcards here.
  std::optional<olvane::user> found;
  olvane::user::find_like("name", name, [&found](const olvane::user& u) { found = u; });
  if (found) {
    reply(error_t::ok, *found);
    return;
  }
  const std::string provider = plugins::system_name;
  KLOG_CAT(markers::agent, "provider: %", provider);
  std::weak_ptr<int> alive = life_;
  lookup_user(provider, name, [this, alive, provider, reply](error_t status, const olvane::user& looked_up) {
    if (alive.expired()) return;
    if (status != error_t::ok) {
      reply(status, looked_up);
      return;
    }
    // Stored users are complete: a name to find them by and a guid to tell them apart.
    if (looked_up.name().empty() || looked_up.guid().empty()) {
      KLOG_ERROR("the directory's user '%' is not complete", looked_up.name());
      reply(error_t::not_exist, olvane::user());
      return;
    }
    maybe_create_user_then_reply(with_group_tags(looked_up, provider), machine_address(),
                                 kavrone::ip::address::v4_any(),
                                 [reply](error_t created, const olvane::auth_token&, const olvane::user& u) {
                                   reply(created, u);
                                 });
  });
}

void agent::release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const ipp::job::options& options,
                        const kavrone::ip::endpoint& peer, ipp::resource::done_callback cb) {
  // Over RPC the connection's login decides; a call of this process has none to show.
  const kavrone::rpc::manager::origin* from = kavrone::rpc::manager::shared().current_origin();
  std::optional<olvane::auth_token> who;
  if (from != nullptr) {
    who = caller(from);
    if (!who) {
      KLOG_WARNING("refusing to release % for %: no login on its connection", job_uri, from->peer);
      cb(error_t::permission_denied);
      return;
    }
  }

  const std::uint64_t job_oid = job_fields::oid_of(job_uri);
  if (job_oid == 0) {
    KLOG_ERROR("the resource % is not valid", job_uri);
    cb(error_t::invalid_params);
    return;
  }
  const std::optional<job> found = job_fields::stored(job_oid);
  if (!found) {
    KLOG_ERROR("unable to find job %", job_uri);
    cb(error_t::not_exist);
    return;
  }
  const job j = *found;
  // The job's owner or an administrator; a role only through the login of one of them (a
  // relay logs in with its client's token), never with its own machine token.
  if (who && (is_role(*who) || !(who->administrator || (who->user != 0 && who->user == j.source_oid)))) {
    KLOG_WARNING("refusing to release job % for %: not its owner or an administrator", j.oid, from->peer);
    cb(error_t::permission_denied);
    return;
  }
  if (j.state() != job_state::held) {
    KLOG_ERROR("job % is not held (state %)", j.oid, static_cast<std::int32_t>(j.state()));
    cb(error_t::update_conflict);
    return;
  }

  const std::uint64_t dest_oid = service_oid_of(destination);
  if (dest_oid == 0) {
    KLOG_ERROR("the resource % is not valid", destination);
    cb(error_t::invalid_params);
    return;
  }
  const std::optional<olvane::service> dest = stored_service(dest_oid);
  if (!dest) {
    KLOG_ERROR("unable to find service %", destination);
    cb(error_t::not_exist);
    return;
  }
  const provider_printer printer((*dest)["printer"]);
  KLOG_CAT(markers::agent, "dest: (%,%)", dest->oid, printer.to_any());

  const bool here = dest->agent == oid();
  std::optional<print_plugin> plugin;
  std::optional<olvane::service> owner_agent;
  if (here) {
    plugin = held_job_plugin(printer.provider);
    if (!plugin) {
      KLOG_ERROR("unable to find plugin %", printer.provider);
      cb(error_t::not_exist);
      return;
    }
  } else {
    // The push goes to the agent the destination names, at the address the master keeps for
    // it: never to a host that a caller chose.
    owner_agent = stored_service(dest->agent);
    if (!owner_agent || !(owner_agent->type == olvane::service::agent_type())) {
      KLOG_ERROR("unable to find the agent of %", destination);
      cb(error_t::not_exist);
      return;
    }
  }

  const std::optional<olvane::user> u = stored_user(j.source_oid);
  if (!u) {
    KLOG_ERROR("unable to find user %", j.source_oid);
    cb(error_t::not_exist);
    return;
  }
  if (check_acl(*dest, *u) != error_t::ok) {
    KLOG_ERROR("no access to % for %", dest->name, u->display_name());
    cb(error_t::permission_denied);
    return;
  }
  // The document must be here before the job is changed: a job released without it would
  // never print.
  kavrone::fs::stream_t file = j.open_document(kavrone::path(spool()), "rb");
  if (!file) {
    KLOG_ERROR("unable to open %", j.filename);
    cb(error_t::internal_error);
    return;
  }

  job released = j;
  released.dest = dest->oid;
  released.options.bpp(options.bpp());
  released.options.side(options.side());
  released.options.copies(options.copies());
  // Printed by the destination's provider, wherever that runs.
  released.provider = printer.provider;
  // No longer held: a second release of the same job is refused from here on.
  released.state(job_state::pending);
  released.changed = true;

  const kavrone::any record = j.to_any();
  kavrone::any read_back = kavrone::any::object();
  read_back["state"] = record["state"];
  read_back["dest"] = record["dest"];
  olvane::expression precondition;
  olvane::expression mutator;
  std::weak_ptr<int> alive = life_;

  // Once written, the job is pending and no release takes it again: a start or a push that
  // fails gives it back to its owner, held where it was. Only while it is still as written:
  // anything that changed it since (a start that got far enough to end it, a cancellation)
  // has the last word. The caller hears the first failure once the job is back.
  kavrone::any as_written = kavrone::any::object();
  as_written["state"] = static_cast<std::int32_t>(job_state::pending);
  as_written["dest"] = released.to_any()["dest"];
  kavrone::any as_read = kavrone::any::object();
  as_read["state"] = record["state"];
  as_read["dest"] = record["dest"];
  as_read["provider"] = record["provider"];
  auto fail_back_to_held = [this, alive, record, as_written, as_read](error_t failure, ipp::resource::done_callback done) {
    olvane::expression still_written;
    olvane::expression held_again;
    update_object(record, still_written.assign(as_written), held_again.assign_except(as_read, {}),
                  [alive, failure, done, oid = record["oid"].to_uint64()](error_t status, const std::uint64_t&,
                                                                            const std::uint64_t&) {
                    if (alive.expired()) return;
                    if (status == error_t::ok) {
                      KLOG_CAT(markers::agent, "job % held again", oid);
                    } else {
                      KLOG_ERROR("unable to hold job % again (%)", oid, status);
                    }
                    done(failure);
                  });
  };

  update_object(
      released.to_any(), precondition.assign(read_back), mutator.assign(released.to_any()),
      [this, alive, job_uri, destination, peer, here, plugin, owner_agent, printer, user = *u, file, fail_back_to_held,
       cb](error_t status, const std::uint64_t&, const std::uint64_t& clock) mutable {
        if (alive.expired()) return;
        if (status != error_t::ok) {
          KLOG_ERROR("unable to update job %", job_uri);
          cb(status);
          return;
        }
        // Every failure from here on gives the job back before it is answered.
        cb = [fail_back_to_held, done = std::move(cb)](error_t e) {
          if (e == error_t::ok) {
            done(e);
            return;
          }
          fail_back_to_held(e, done);
        };
        const std::uint64_t oid = job_fields::oid_of(job_uri);
        olvane::await_update<job>(
            oid, clock, await_timeout_ms,
            [this, alive, job_uri, destination, peer, here, plugin, owner_agent, printer, user, file,
             cb](const job& current) mutable {
              if (alive.expired()) return;
              if (here) {
                start_job(*plugin, olvane::print::source{user, peer.address}, printer, current,
                          [alive, cb](error_t started, const job&) {
                            if (alive.expired()) return;
                            if (started != error_t::ok) KLOG_ERROR("unable to start job");
                            cb(started);
                          });
                return;
              }
              auto push = std::make_shared<file_push>();
              push->job_resource = job_uri;
              push->file = std::move(file);
              push->buffer = kavrone::buffer(push_chunk_size);
              push->reply = std::move(cb);
              KLOG_CAT(markers::agent, "sending to %", destination);
              get([this, alive, push, service = *owner_agent](olvane::conductor&, const olvane::auth_token& token) {
                if (alive.expired()) return;
                role_link::open(service, token, [this, alive, push](error_t opened, role_link::link_t link) {
                  if (alive.expired()) return;
                  if (opened != error_t::ok) {
                    KLOG_ERROR("unable to reach the agent for % (%)", push->job_resource, opened);
                    auto done = std::move(push->reply);
                    done(opened);
                    return;
                  }
                  push->link = std::move(link);
                  send_file(push, 0);
                });
              });
            },
            [alive, cb](error_t e) {
              if (alive.expired()) return;
              cb(e);
            });
      });
}

void agent::send_file(const std::shared_ptr<file_push>& push, std::uint64_t offset) {
  const auto finish = [push](error_t status) {
    auto done = std::move(push->reply);
    push->file.reset();
    done(status);
    // The link answers from inside itself: let it go once this turn is over.
    kavrone::runloop::shared().dispatch([link = std::move(push->link)]() mutable { link.reset(); });
  };
  std::FILE* in = push->file.get();
  push->buffer.size(push_chunk_size);
  std::size_t got = 0;
  if (::fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0) got = std::fread(push->buffer.data(), 1, push_chunk_size, in);
  if (std::ferror(in)) {
    KLOG_ERROR("unable to read the document of %", push->job_resource);
    finish(error_t::internal_error);
    return;
  }
  push->buffer.size(got);
  // The end shows only as a short read: a file of whole chunks ends with an empty one.
  const bool last = got < push_chunk_size;
  const std::vector<kavrone::any> params = {kavrone::any(push->job_resource.to_string()), kavrone::any(push->buffer),
                                            kavrone::any(last)};
  push->link->send_request("/ipp/send_document", params,
                           [this, push, offset, got, last, finish](error_t code, const std::string&, const kavrone::any&) {
                             if (code != error_t::ok || last) {
                               if (code != error_t::ok) KLOG_ERROR("send_document() failed (%)", code);
                               finish(code);
                               return;
                             }
                             send_file(push, offset + got);
                           });
}

}  // namespace server
