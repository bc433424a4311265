/*
 * Brings up the agent role and connects it to the servers that call into it. The constructor
 * prepares agent.conf and the network and then starts the daemon; when the sync count reaches 1,
 * the agent's own service is stored and setup_services() brings configurators, plug-ins and the
 * catch-all queue up to date. Later edits of agent.conf run that set-up again, and a running flag
 * with two lists of promises keeps runs from overlapping. Requests arrive through handlers that
 * setup_complete_bindings() installs in the process-wide IPP and HTTP servers. Those handlers hold
 * the agent by plain pointer, so the destructor clears the IPP ones, while the HTTP one checks a
 * weak pointer first.
 */
#include "agent/agent.h"
#include "agent/service_fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libdns/discovery.h"
#include "libipp/server.h"
#include "libolvane/conductor.h"
#include "libolvane/object.h"
#include "libolvane/settings.h"
#include "libolvane/site_key.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::error_t;
namespace http = kavrone::http;

// Each option is created by the first call of its function. Calling them during static
// initialisation makes them exist before main() runs; the constant itself is never read.
[[maybe_unused]] const bool registered = [] {
  agent::agent_option();
  agent::directory_provider_option();
  agent::print_provider_option();
  agent::vesper_queue_option();
  return true;
}();
agent::factory agent_factory;

// Promises reject with a std::error_code while the callbacks here take an error_t;
// run_setup_services() converts the other way when it rejects.
kavrone::error_t code_of(const std::error_code& ec) { return kavrone::to_error_t(ec); }

}  // namespace

// The agent is made on the heap and handed out as a reference; nothing here keeps a pointer to
// delete it by.
daemon::factory::maker_t agent::factory::make() {
  return []() -> daemon& { return *new agent(); };
}

// Made on the first call and never destroyed, so the reference stays valid even while other static
// objects are being torn down. The three options below work the same way.
daemon::option& agent::agent_option() {
  static option& o = *new option("--agent", 0);
  return o;
}
daemon::option& agent::directory_provider_option() {
  static option& o = *new option("--directory-provider", 0);
  return o;
}
daemon::option& agent::print_provider_option() {
  static option& o = *new option("--print-provider", 0);
  return o;
}
daemon::option& agent::vesper_queue_option() {
  static option& o = *new option("--vesper-queue", 0);
  return o;
}

const dns::dname& agent::directory_provider_type() { return olvane::service::directory_provider_type(); }
const dns::dname& agent::print_provider_type() { return olvane::service::print_provider_type(); }
const dns::dname& agent::dns_configurator_type() {
  static const dns::dname type("_olvane-dns-configurator._tcp");
  return type;
}
const dns::dname& agent::beacon_configurator_type() {
  static const dns::dname type("_olvane-beacon-configurator._tcp");
  return type;
}

std::string agent::beacon_tool() { return olvane::settings::value("OLVANE_BEACON_TOOL", "/usr/local/bin/vavad_wrapper"); }

// --- construction ---------------------------------------------------------------------------

agent::agent() : daemon(type_t::agent, olvane::master_service_type()) {
  // When the base class could not be constructed, nothing is set up: no handler, no configuration
  // file, no network.
  if (construction_status() != error_t::ok) return;
  // Records of another table than their class are none of the agent's business.
  olvane::object::deleted_object_handler = [](kavrone::any&) { return false; };
  // A master of the same group on this machine keeps the site key in this very folder.
  if (std::string key; olvane::site_key::read(data_folder, key) == error_t::ok && !key.empty())
    olvane::site_key::use(std::move(key));
  // Comes before the network set-up, so that configuration_file_ is known by the time start()
  // leads to callbacks that use it.
  setup_filesystem();
  // A network failure is only logged; start() runs either way, once the set-up has reported.
  setup_network([this](error_t status) {
    if (status != error_t::ok) KLOG_WARNING("setup_network() failed(%)", status);
    start();
  });
}

agent::~agent() {
  olvane::object::deleted_object_handler = nullptr;
  // What the IPP server and the RPC manager still hold of this object must not outlive it.
  auto& ipp_server = ipp::server::instance();
  // This list has to match the handlers set in setup_complete_bindings(): one added there and not
  // cleared here would keep a pointer to a destroyed agent.
  ipp_server.get_printer_handler = nullptr;
  ipp_server.validate_job_handler = nullptr;
  ipp_server.create_job_handler = nullptr;
  ipp_server.send_document_handler = nullptr;
  ipp_server.release_job_handler = nullptr;
  ipp_server.print_job_handler = nullptr;
  ipp_server.get_document_handler = nullptr;
  ipp_server.get_job_handler = nullptr;
  ipp_server.cancel_job_handler = nullptr;
  ipp_server.credential_owner = nullptr;
  ipp_server.spool_folder_handler = nullptr;
  // The helper waiting for the next job ends with the role.
  helper::release_ready();
}

// Works out the path of agent.conf and creates the file if it is missing. A folder "/etc/x" and a
// folder "/etc/x/" both give "/etc/x/agent.conf"; an empty folder gives an empty path, and then no
// file is made.
void agent::setup_filesystem() {
  KLOG_CAT(markers::agent, "setting up filesystem...");
  // Joined as the folder watch joins the names it reports, so that the two compare equal.
  configuration_file_ = conf_folder.empty()            ? std::string()
                        : conf_folder.back() == '/' ? conf_folder + "agent.conf"
                                                    : conf_folder + "/agent.conf";
  KLOG_CAT(markers::agent, "configuration file: %", configuration_file_);
  if (configuration_file_.empty()) return;
  // It names the programs the agent runs as root: only root reads or writes it. O_EXCL
  // leaves a file that exists (or a link planted there) alone.
  const int fd = ::open(configuration_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A file that already exists ends up here and keeps its content, as does any other failure to
  // open.
  if (fd < 0) return;
  static constexpr char empty_object[] = "{}";
  // One less than the array's size leaves out the terminating null, so exactly the two bytes "{}"
  // are written.
  [[maybe_unused]] const ssize_t written = ::write(fd, empty_object, sizeof empty_object - 1);
  ::close(fd);
}

// The lambda writes to a local variable, so this depends on find_own_host() calling back before it
// returns. If it does not call back, the result is a default-constructed host.
olvane::host agent::own_host() {
  olvane::host found;
  find_own_host([&found](const olvane::host& h) { found = h; });
  return found;
}

// --- application hooks ----------------------------------------------------------------------

void agent::create_sync_token(const std::string&, sync_token_completion completion) {
  get([this, completion = std::move(completion)](olvane::conductor& c, const olvane::auth_token& t) {
    c.create_sync_token(t, {}, kavrone::ip::address::v4_any(), kavrone::location(),
                        [this, completion](error_t status, const std::string& text) {
                          // The completion hears only of success. A failure goes round through the
                          // timer below with the same completion, without a limit on the number of
                          // attempts.
                          if (status == error_t::ok) {
                            completion(text);
                            return;
                          }
                          // A sync on an empty token would only fail again: ask anew later.
                          KLOG_ERROR("create_sync_token() failed (%)", status);
                          kavrone::runloop::shared().schedule_oneshot_timer(
                              static_cast<std::uint64_t>(sync_retry_delay.count()),
                              [this, completion](kavrone::runloop::event*) { create_sync_token({}, completion); });
                        });
  });
}

// The completion is dropped without being called, whereas request_token() below answers at once
// with an empty token.
void agent::request_credentials(const olvane::site&, credentials_completion) {}

void agent::request_token(const olvane::site&, token_completion completion) { completion(olvane::auth_token()); }

void agent::sync_did_finish(std::uint32_t count) {
  daemon::sync_did_finish(count);
  KLOG_CAT(markers::agent, "count is %", count);
  // The services are set up at a count of 1 only, so later syncs do not repeat it.
  if (count != 1) return;
  setup_service([](error_t status) {
    if (status != error_t::ok) KLOG_ERROR("setup_service() failed (%)", status);
  });
}

// Stores the agent's own service first and then runs setup_services(). A failure of the first part
// is logged but does not stop the second, and the completion hears the result of the second alone.
void agent::setup_service(std::function<void(error_t)> completion) {
  daemon::setup_service(olvane::agent_service_type(), [this, completion = std::move(completion)](error_t status) {
    if (status != error_t::ok) KLOG_ERROR("setup_service() failed (%)", status);
    setup_services().then([completion](error_t&&) { completion(error_t::ok); },
                          [completion](std::error_code ec) { completion(code_of(ec)); });
  });
}

// --- readiness and bindings -----------------------------------------------------------------

void agent::artifact_is_ready() {
  // Once the agent is ready a further call does nothing, so the type browse and the demo services
  // are not started twice.
  if (is_ready()) return;
  daemon::artifact_is_ready();
  KLOG_CAT(markers::agent, "");
  setup_meta_services();
  if (demo_option().is_set()) setup_demo_services();
}

// Makes the agent reachable: as directory provider, as beacon configurator, and through the IPP
// and HTTP handlers below. The IPP handlers mostly just pass their arguments on to the member of
// the same purpose, and the destructor takes them all out again.
void agent::setup_complete_bindings() {
  daemon::setup_complete_bindings();
  KLOG_CAT(markers::agent, "setting up complete bindings...");
  olvane::directory::provider::bind(this);
  olvane::beacon::configurator::bind(this);
  bind_token_login();

  auto& ipp_server = ipp::server::instance();
  ipp_server.get_printer_handler = [this](const kavrone::uri& printer_uri, ipp::resource::printer_callback cb) {
    get_printer(printer_uri, std::move(cb));
  };
  ipp_server.validate_job_handler = [this](const kavrone::uri& printer_uri, const ipp::printer& p,
                                           const std::string& user, const std::string& password,
                                           const kavrone::ip::endpoint& peer, ipp::resource::text_callback cb) {
    validate_job(printer_uri, p, user, password, peer, std::move(cb));
  };
  ipp_server.create_job_handler = [this](const kavrone::uri& printer_uri, const std::string& credential,
                                         const ipp::job::options& options, const kavrone::ip::endpoint& peer,
                                         ipp::resource::job_callback cb) {
    create_job(printer_uri, credential, options, peer, std::move(cb));
  };
  ipp_server.send_document_handler = [this](const kavrone::uri& job_uri, const kavrone::buffer& data, bool last,
                                            ipp::resource::done_callback cb) {
    send_document(job_uri, data, last, std::move(cb));
  };
  // The catch-all queue's backend tries again later on any refusal. The HTTP server keeps its
  // bindings for the process: one that outlives the agent answers 503.
  http::server::instance().bind(http::method_t::post, "/hold-job", "application/json",
                                [this, alive = std::weak_ptr<int>(life_)](http::message& request,
                                                                         http::connection::reply_t reply) {
                                  // Must come before anything that uses `this`: life_ goes away
                                  // with the agent, so an expired pointer means the captured
                                  // `this` no longer points to a live object.
                                  if (alive.expired()) {
                                    http::message response(request, http::code_t{503});
                                    response.content_type.clear();
                                    response.add_header("Content-Length", 0);
                                    reply(response, true);
                                    return 0;
                                  }
                                  // The reply is handed over with the request, so hold_job() gives
                                  // the answer and may do so after this handler has returned.
                                  hold_job(request, std::move(reply));
                                  return 0;
                                });
  ipp_server.release_job_handler = [this](const kavrone::uri& job_uri, const kavrone::uri& destination,
                                          const ipp::job::options& options, const kavrone::ip::endpoint& peer,
                                          ipp::resource::done_callback cb) {
    release_job(job_uri, destination, options, peer, std::move(cb));
  };
  // The options arrive as a reference, but print_job() takes them by value, so changes it makes do
  // not reach the caller's copy.
  ipp_server.print_job_handler = [this](const kavrone::uri& printer_uri, const ipp::printer& p,
                                        const std::string& credential, const std::string& spool_file,
                                        ipp::job::options& options, const kavrone::ip::endpoint& peer,
                                        ipp::resource::job_callback cb) {
    print_job(printer_uri, p, credential, spool_file, options, peer, std::move(cb));
  };
  ipp_server.get_document_handler = [this](const kavrone::uri& job_uri, std::uint64_t offset, std::uint64_t size,
                                           ipp::resource::document_callback cb) {
    get_document(job_uri, offset, size, std::move(cb));
  };
  ipp_server.get_job_handler = [this](const kavrone::uri& job_uri, std::uint64_t id, ipp::resource::job_callback cb) {
    get_job(job_uri, id, std::move(cb));
  };
  ipp_server.cancel_job_handler = [this](const kavrone::uri& job_uri, const ipp::job& j,
                                         ipp::resource::done_callback cb) { cancel_job(job_uri, j, std::move(cb)); };
  ipp_server.credential_owner = [](const std::string& credential) { return credential_owner(credential); };
  // The folder is read at each call, not when the handler is installed.
  ipp_server.spool_folder_handler = [this] { return kavrone::path(spool_folder); };
}

// --- set-up sequence ------------------------------------------------------------------------

agent::promise_t agent::setup_services() {
  // Asks for a set-up run and returns a promise that settles with it. If calls B and C arrive
  // while the run for A is under way, both are queued and share the next run: three calls, two
  // runs.
  promise_t result;
  if (setup_running_) {
    // Runs that overlap would each compute what is left to create and delete, and one save
    // would create or delete twice: the changes meanwhile get one run after this one.
    setup_waiting_.push_back(result);
    return result;
  }
  // Stored before the run starts, because a run that finishes at once takes its promises from this
  // list.
  setup_current_.push_back(result);
  run_setup_services();
  return result;
}

void agent::run_setup_services() {
  setup_running_ = true;
  // Every run has to end here, whether it succeeded or failed: this is the only place that clears
  // setup_running_, and without it all later calls would wait for ever.
  auto finish = [this](error_t status) {
    ++setup_runs_;
    // Moved into a local first, since the next run started below refills setup_current_ with the
    // promises that were waiting.
    auto done = std::exchange(setup_current_, {});
    setup_running_ = false;
    // The next run starts before the finished one's promises settle. A continuation that calls
    // setup_services() while that run is going is therefore queued and does not start an
    // overlapping one.
    if (!setup_waiting_.empty()) {
      setup_current_ = std::exchange(setup_waiting_, {});
      run_setup_services();
    }
    for (auto& p : done) {
      if (status == error_t::ok) {
        p.resolve(error_t::ok);
      } else {
        p.reject(kavrone::make_error_code(status));
      }
    }
  };
  // The steps run one after another, and the single error handler stands at the end: a failure in
  // the configurators skips plug-ins and queue and goes straight to finish with its code.
  setup_configurators()
      .then([this](error_t&&) { return setup_plugins(); })
      .then([this](error_t&&) { return setup_vesper_queue(); })
      .then([finish](error_t&&) { finish(error_t::ok); }, [finish](std::error_code ec) { finish(code_of(ec)); });
}

// The DNS configurator is always passed as disabled, the beacon configurator as enabled only when
// its tool exists. F_OK asks for existence, not for the right to execute. The test is repeated in
// each run, so a tool installed later is noticed at the next one.
agent::promise_t agent::setup_configurators() {
  const bool tool = ::access(beacon_tool().c_str(), F_OK) == 0;
  std::vector<promise_t> steps;
  steps.push_back(setup_configurator(dns_configurator_type(), false));
  steps.push_back(setup_configurator(beacon_configurator_type(), tool));
  return agent_fields::all_ok(std::move(steps));
}

void agent::conf_folder_did_change(const std::string& path, std::int32_t events) {
  daemon::conf_folder_did_change(path, events);
  // An exact text comparison, which works because setup_filesystem() joins folder and name the
  // same way the watch does.
  if (path != configuration_file_) return;
  KLOG_CAT(markers::agent, "detected change to %", path);
  // Several changes during one run lead to a single further run, since setup_services() queues
  // them together.
  setup_services().then([](error_t&&) {},
                        [](std::error_code ec) { KLOG_ERROR("setup_services() failed (%)", code_of(ec)); });
}

void agent::network_did_change() {
  daemon::network_did_change();
  // Nobody waits for this run, hence the empty completion.
  discover_printers({});
}

void agent::urf_to_pdf(const std::string& path, ipp::job::options options, urf_to_pdf_completion done) {
  // The qualifier is needed: the bare name would find this member and call it again without end.
  server::urf_to_pdf(path, std::move(options), std::move(done));
}

}  // namespace server
