// The catch-all queue on Linux: the CUPS queue "Vesper_Queue", whose device URI
// "olvane:/OLVANE1" makes cupsd hand each job to our backend `olvane` (backend.cpp), which
// passes it on to the agent as a held job. Installing copies the backend from beside this
// program into cupsd's backend folder and adds the queue through libcups; removing takes both
// away. Both run again without harm, and neither restarts cupsd: it reads backends when it
// runs them and takes queue changes at once.

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../tasks.h"
#include "cups_queues.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "lookup_linux.h"

namespace olvane {

namespace {

constexpr const char* backend_name = "olvane";
constexpr const char* vesper_device_uri = "olvane:/OLVANE1";
constexpr const char* vesper_info = "Vesper Queue";

struct ipp_deleter {
  void operator()(ipp_t* p) const noexcept { ippDelete(p); }
};
using ipp_ptr = std::unique_ptr<ipp_t, ipp_deleter>;

struct fd_closer {
  int fd = -1;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

// cupsd's backend folder: "backend" in its ServerBin, which CUPS_SERVERBIN names when cupsd
// was told another than Debian's.
std::string backend_folder() {
  const char* serverbin = std::getenv("CUPS_SERVERBIN");
  return std::string(serverbin && *serverbin ? serverbin : "/usr/lib/cups") + "/backend";
}

std::string backend_source() {
  return (kavrone::path::self().directory() + kavrone::path(backend_name)).string();
}

std::string backend_target() { return backend_folder() + "/" + backend_name; }

// Copies the backend into cupsd's folder. cupsd runs a backend that others may not read or
// run (0700) as root, so only a root-owned source that nobody else can write is taken: anyone
// who could change it would run code as root with the next job. The copy is written under a
// temporary name and renamed, so that cupsd never runs a half-written program.
bool copy_backend(const std::string& source, const std::string& target) {
  fd_closer in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
    KLOG_ERROR("cannot open % (%)", source, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KLOG_ERROR("% is not a root-owned file that only root may change: not installed", source);
    return false;
  }
  const std::string temporary = target + ".new";
  ::unlink(temporary.c_str());
  fd_closer out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
  if (out.fd < 0) {
    KLOG_ERROR("cannot create % (%)", temporary, std::strerror(errno));
    return false;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KLOG_ERROR("cannot read % (%)", source, std::strerror(errno));
      ::unlink(temporary.c_str());
      return false;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, chunk + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        KLOG_ERROR("cannot write % (%)", temporary, std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
      }
      done += w;
    }
  }
  if (::fchown(out.fd, 0, 0) != 0 || ::fchmod(out.fd, 0700) != 0 || ::fsync(out.fd) != 0 ||
      ::rename(temporary.c_str(), target.c_str()) != 0) {
    KLOG_ERROR("cannot put % in place (%)", target, std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// True when the PPD is a readable regular file.
bool usable_ppd(const std::string& ppd) {
  struct stat st {};
  if (::stat(ppd.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(ppd.c_str(), R_OK) != 0) {
    KLOG_ERROR("cannot read the PPD file %", ppd);
    return false;
  }
  return true;
}

bool request_succeeded(const char* what) {
  if (cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) return true;
  KLOG_ERROR("% failed: % (%)", what, ippErrorString(cupsLastError()),
             cupsLastErrorString() ? cupsLastErrorString() : "");
  return false;
}

// CUPS-Add-Modify-Printer for the queue, enabled and accepting; with the PPD when one is given
// (a raw queue otherwise). Adding a queue that exists modifies it, so a second install leaves
// one queue.
bool install_printer(const std::string& ppd) {
  const std::string uri = cups::printer_uri(cups::vesper_queue_name).to_string();
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, vesper_device_uri);
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, vesper_info);
  ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
  const ipp_ptr response(cupsDoFileRequest(CUPS_HTTP_DEFAULT, request, "/admin/", ppd.empty() ? nullptr : ppd.c_str()));
  return request_succeeded("CUPS-Add-Modify-Printer");
}

// CUPS-Delete-Printer; a queue that does not exist counts as removed.
bool delete_printer() {
  const std::string uri = cups::printer_uri(cups::vesper_queue_name).to_string();
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_DELETE_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  const ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return true;
  return request_succeeded("CUPS-Delete-Printer");
}

}  // namespace

void install_vesper_queue_linux::run(reply_t reply) {
  // The first parameter names the Windows driver's model and has no use here.
  const std::string& ppd = second();
  if (!ppd.empty() && !usable_ppd(ppd)) {
    KLOG_ERROR("unable to install printer");
    reply(kavrone::error_t::internal_error);
    return;
  }
  const std::string source = backend_source();
  const std::string target = backend_target();
  if (!copy_backend(source, target)) {
    KLOG_ERROR("unable to copy % to %", source, target);
    KLOG_ERROR("unable to install monitor");
    reply(kavrone::error_t::internal_error);
    return;
  }
  if (!install_printer(ppd)) {
    KLOG_ERROR("unable to install printer");
    reply(kavrone::error_t::internal_error);
    return;
  }
  reply(kavrone::error_t::ok);
}

void remove_vesper_queue_linux::run(reply_t reply) {
  kavrone::error_t status = kavrone::error_t::ok;
  if (!delete_printer()) {
    KLOG_ERROR("unable to remove printer");
    status = kavrone::error_t::internal_error;
  }
  const std::string target = backend_target();
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    KLOG_ERROR("unable to remove % (%)", target, std::strerror(errno));
    status = kavrone::error_t::internal_error;
  }
  reply(status);
}

}  // namespace olvane
