// Job documents: slices of a spool file for another agent, and fetching a spool file from the
// agent that accepted the job.
//
// A fetch writes a file of its own beside the spool file and renames it onto the job's name
// only after the last slice: a job whose file is present prints it, so a fetch that stops
// part-way (a refused slice, a time-out, a closed link) must leave nothing under that name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/job_fields.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"
#include "markers.h"
#include "role_link.h"

namespace server {

using kavrone::error_t;

namespace {

// What one get_document answers at most, whatever the caller asks: a reply is built in memory
// whole, and the size comes from outside.
constexpr std::uint64_t max_slice_size = 1024 * 1024;
// What a fetch asks for per slice.
constexpr std::uint64_t fetch_slice_size = 64000;

bool is_own_address(const kavrone::ip::address& a) {
  if (a.type() == kavrone::ip::address::type_t::none) return false;
  for (const auto& n : kavrone::machine::self().nifs())
    if (n.ip_address == a) return true;
  return false;
}

// The role service of the agent at `address` that the master keeps for it, with the
// certificate its link is pinned to.
std::optional<olvane::service> agent_service_at(const kavrone::ip::address& address) {
  std::optional<olvane::service> found;
  olvane::service::select_by_type(olvane::service::agent_type(), [&](const olvane::service& s) {
    if (found) return;
    for (const auto& a : s.addresses)
      if (a == address) found = s;
  });
  return found;
}

}  // namespace

// The state one fetch keeps between its rounds: the link, the file being written under a
// name of its own, and whom to answer. The file goes with the fetch unless it was renamed.
struct agent::file_fetch {
  kavrone::uri resource;
  std::string path;
  std::string part_path;
  int fd = -1;
  role_link::link_t link;
  file_completion reply;

  file_fetch() = default;
  file_fetch(const file_fetch&) = delete;
  file_fetch& operator=(const file_fetch&) = delete;
  ~file_fetch() { discard(); }

  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!part_path.empty()) ::unlink(part_path.c_str());
    part_path.clear();
  }
  // The file complete: on disk, then under the job's name. False after an ERROR line (the
  // file is gone then).
  bool publish() {
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    if (!synced || !closed) {
      KLOG_ERROR("unable to write %: %", path, std::strerror(errno));
      discard();
      return false;
    }
    if (::rename(part_path.c_str(), path.c_str()) != 0) {
      KLOG_ERROR("unable to rename '%' to '%': %", part_path, path, std::strerror(errno));
      discard();
      return false;
    }
    part_path.clear();
    return true;
  }
};

void agent::get_document(const kavrone::uri& job_uri, std::uint64_t offset, std::uint64_t size,
                         ipp::resource::document_callback reply) {
  if (!may_get_document()) {
    reply(error_t::permission_denied, kavrone::buffer(), false);
    return;
  }
  KLOG_CAT(markers::agent, "resource: %", job_uri);
  const std::uint64_t oid = job_fields::oid_of(job_uri);
  if (oid == 0) {
    KLOG_ERROR("the resource % is not valid", job_uri);
    reply(error_t::invalid_params, kavrone::buffer(), false);
    return;
  }
  const std::optional<olvane::print::job> found = job_fields::stored(oid);
  if (!found) {
    KLOG_ERROR("unable to find resource %", job_uri);
    reply(error_t::not_exist, kavrone::buffer(), false);
    return;
  }
  const kavrone::path path = found->absolute_path(spool_folder);
  if (path.empty()) {
    // The name came by synchronisation: it must not lead anywhere but into the spool folder.
    KLOG_ERROR("the file name of job % is not valid", oid);
    reply(error_t::invalid_params, kavrone::buffer(), false);
    return;
  }
  kavrone::fs::stream_t in = found->open_document(spool_folder, "rb");
  struct stat info {};
  if (!in || ::fstat(::fileno(in.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    KLOG_ERROR("cannot open file at %", path);
    reply(error_t::not_exist, kavrone::buffer(), false);
    return;
  }
  const auto size_of_file = static_cast<std::uint64_t>(info.st_size);
  if (offset > size_of_file) {
    reply(error_t::invalid_params, kavrone::buffer(), false);
    return;
  }
  const std::uint64_t n = std::min({size_of_file - offset, size, max_slice_size});
  kavrone::buffer slice(n);
  std::uint64_t got = 0;
  if (n > 0) {
    if (::fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
      KLOG_ERROR("cannot read file at %: %", path, std::strerror(errno));
      reply(error_t::internal_error, kavrone::buffer(), false);
      return;
    }
    got = std::fread(slice.data(), 1, n, in.get());
    if (got < n && std::ferror(in.get())) {
      KLOG_ERROR("cannot read file at %", path);
      reply(error_t::internal_error, kavrone::buffer(), false);
      return;
    }
    slice.size(got);
  }
  in.reset();
  // A file that shrank under the read ends where the read ended.
  const bool last = offset + got == size_of_file || got < n;
  reply(error_t::ok, slice, last);
}

void agent::maybe_get_file(const olvane::print::job& j, file_completion reply) {
  const kavrone::path path = j.absolute_path(spool_folder);
  if (path.empty()) {
    KLOG_ERROR("the file name of job % is not valid", j.oid);
    reply(error_t::invalid_params);
    return;
  }
  if (kavrone::fs::instance().exists(path)) {
    KLOG_CAT(markers::agent, "% exists", path);
    reply(error_t::ok);
    return;
  }
  const kavrone::uri& resource = j.resource();
  if (is_own_address(kavrone::ip::address(resource.host))) {
    KLOG_ERROR("unable to find %", resource);
    reply(error_t::not_exist);
    return;
  }
  kavrone::uri rid = fixup_rid(resource);
  rid.scheme = "msgpackrpc+wss";
  // The link is pinned to the certificate the master keeps with the accepting agent's own
  // service, and logs in there with this agent's machine token.
  const std::optional<olvane::service> peer = agent_service_at(kavrone::ip::address(rid.host));
  if (!peer) {
    KLOG_ERROR("unable to find the agent at % for %", rid.host, resource);
    reply(error_t::not_exist);
    return;
  }

  auto fetch = std::make_shared<file_fetch>();
  fetch->resource = resource;
  fetch->path = path.string();
  fetch->reply = std::move(reply);
  std::string pattern = spool_folder + "/." + j.filename + ".XXXXXX";
  // Opened with O_CREAT | O_EXCL and mode 0600; close-on-exec from the start, since the agent
  // launches helpers.
  fetch->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fetch->fd < 0) {
    KLOG_ERROR("unable to open %", path);
    auto done = std::move(fetch->reply);
    done(error_t::internal_error);
    return;
  }
  fetch->part_path = pattern;

  KLOG_CAT(markers::agent, "getting % from %", path, resource);
  get([this, fetch, service = *peer](olvane::conductor&, const olvane::auth_token& token) {
    role_link::open(service, token, [this, fetch](error_t status, role_link::link_t link) {
      if (status != error_t::ok) {
        KLOG_ERROR("unable to reach the agent that holds % (%)", fetch->resource, status);
        fetch->discard();
        auto done = std::move(fetch->reply);
        done(status);
        KLOG_CAT(markers::agent, "got % from %", fetch->path, fetch->resource);
        return;
      }
      fetch->link = std::move(link);
      really_get_file(fetch, 0, fetch_slice_size);
    });
  });
}

void agent::really_get_file(const std::shared_ptr<file_fetch>& fetch, std::uint64_t offset, std::uint64_t size) {
  KLOG_CAT(markers::agent, "getting file from % at offset %, size %", fetch->resource, offset, size);
  const std::vector<kavrone::any> params = {kavrone::any(fetch->resource.to_string()), kavrone::any(offset),
                                            kavrone::any(size)};
  // Answered once by the link: the reply, the RPC time-out (-32018) or its close (-32010).
  fetch->link->send_request(
      "/ipp/get_document", params,
      [this, fetch, offset, size](error_t code, const std::string&, const kavrone::any& result) {
        const auto finish = [fetch](error_t status) {
          if (status == error_t::ok) {
            if (!fetch->publish()) status = error_t::write_failed;
          } else {
            fetch->discard();
          }
          auto done = std::move(fetch->reply);
          done(status);
          KLOG_CAT(markers::agent, "got % from %", fetch->path, fetch->resource);
          // The link answers from inside itself: let it go once this turn is over.
          kavrone::runloop::shared().dispatch([link = std::move(fetch->link)]() mutable { link.reset(); });
        };
        if (code == error_t::ok) {
          const kavrone::any& data = result.is_array() && result.size() > 0 ? result[0] : kavrone::any();
          const kavrone::any& last = result.is_array() && result.size() > 1 ? result[1] : kavrone::any();
          // Bytes that were not asked for, or an empty slice before the end, would never end
          // the fetch or would grow it past what the peer holds: a reply of another kind.
          if (!data.is_blob() || !last.is_bool() || data.bytes().size() > size ||
              (data.bytes().size() == 0 && !last.to_bool()))
            code = error_t::unexpected;
        }
        if (code != error_t::ok) {
          KLOG_ERROR("get_document() failed (%)", code);
          finish(code);
          return;
        }
        const kavrone::buffer& bytes = result[0].bytes();
        if (!kavrone::fs::write_all(fetch->fd, bytes.data(), bytes.size())) {
          KLOG_ERROR("unable to write %: %", fetch->path, std::strerror(errno));
          finish(error_t::write_failed);
          return;
        }
        if (result[1].to_bool()) {
          finish(error_t::ok);
          return;
        }
        really_get_file(fetch, offset + bytes.size(), size);
      });
}

}  // namespace server
