#pragma once
// A resource with fixed answers for the "/ipp/" tests, the resource peer, the fuzz target and
// the benchmark. Every call is reported to on_call as one line ("get_job ipp://..."), with the
// password of validate_job left out.
//
//   get_printer_attributes  a printer named "Test Printer" with the whole media table; a URI
//                           whose path ends in "/missing" answers not exist (-32016) with it
//   validate_job            "right-pw" answers the user name; any other password
//                           authentication failed (-32002) with the text "denied"
//   create_job              job 7 of the user, named after the options, held, at
//                           ipp://127.0.0.1/jobs/7, created 1700000000 s after 1970
//   send_document           appends the data to the document; "/gone" answers not exist
//   release_job, cancel_job ok; "/gone" answers not exist
//   get_document            length bytes of the document from offset, and whether they reach
//                           its end
//   get_job                 job 7, processing; "/gone" answers not exist with the job too

#include <algorithm>
#include <functional>
#include <string>

#include "kavrone/buffer.h"
#include "kavrone/uri.h"
#include "libipp/job.h"
#include "libipp/printer.h"
#include "libipp/resource.h"

namespace ipp::test {

class test_resource : public ipp::resource {
public:
  std::function<void(const std::string&)> on_call = [](const std::string&) {};
  std::string document = "0123456789abcdef";

  static bool gone(const kavrone::uri& u) { return u.path.size() >= 5 && u.path.ends_with("/gone"); }

  static ipp::printer sample_printer() {
    ipp::printer p{kavrone::any::object()};
    p.resource = kavrone::uri("ipp://127.0.0.1/printers/test");
    p.name = "Test Printer";
    p.make_and_model = "Olvane Test";
    p.media = ipp::media::all();
    return p;
  }
  static ipp::job sample_job(const std::string& owner, const std::string& name, ipp::job::state_t state) {
    ipp::job j(owner, name);
    j.resource(kavrone::uri("ipp://127.0.0.1/jobs/7"));
    j.id(7);
    j.pages(3);
    j.state(state);
    j.start_time(ipp::job::time_point(kavrone::database::ticks(17'000'000'000'000'000)));
    return j;
  }

  void get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) override {
    on_call("get_printer_attributes " + printer_uri.to_string());
    const bool missing = printer_uri.path.ends_with("/missing");
    cb(missing ? kavrone::error_t::not_exist : kavrone::error_t::ok, sample_printer());
  }
  void validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                    text_callback cb) override {
    on_call("validate_job " + printer_uri.to_string() + " " + user);
    if (password == "right-pw") {
      cb(kavrone::error_t::ok, user);
    } else {
      cb(kavrone::error_t::authentication_failed, "denied");
    }
  }
  void create_job(const kavrone::uri& printer_uri, const std::string& user, const ipp::job::options& options,
                  job_callback cb) override {
    on_call("create_job " + printer_uri.to_string() + " " + user + " " + options.name() + " copies=" +
            std::to_string(options.copies()) + " media=" + options.media().name);
    cb(kavrone::error_t::ok, sample_job(user, options.name(), ipp::job::state_t::held));
  }
  void send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                     done_callback cb) override {
    on_call("send_document " + job_uri.to_string() + " " + std::to_string(data.size()) + (last ? " last" : ""));
    if (gone(job_uri)) return cb(kavrone::error_t::not_exist);
    received += data.size();
    cb(kavrone::error_t::ok);
  }
  void release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const ipp::job::options& options,
                   done_callback cb) override {
    on_call("release_job " + job_uri.to_string() + " " + destination.to_string() + " " + options.name());
    cb(gone(job_uri) ? kavrone::error_t::not_exist : kavrone::error_t::ok);
  }
  void get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                    document_callback cb) override {
    on_call("get_document " + job_uri.to_string() + " " + std::to_string(offset) + " " + std::to_string(length));
    const std::uint64_t from = std::min<std::uint64_t>(offset, document.size());
    const std::uint64_t count = std::min<std::uint64_t>(length, document.size() - from);
    cb(kavrone::error_t::ok, kavrone::buffer(std::string_view(document).substr(from, count)),
       from + count == document.size());
  }
  void get_job(const kavrone::uri& job_uri, job_callback cb) override {
    on_call("get_job " + job_uri.to_string());
    cb(gone(job_uri) ? kavrone::error_t::not_exist : kavrone::error_t::ok,
       sample_job("alice", "report", ipp::job::state_t::processing));
  }
  void cancel_job(const kavrone::uri& job_uri, done_callback cb) override {
    on_call("cancel_job " + job_uri.to_string());
    cb(gone(job_uri) ? kavrone::error_t::not_exist : kavrone::error_t::ok);
  }

  std::uint64_t received = 0;
};

}  // namespace ipp::test
