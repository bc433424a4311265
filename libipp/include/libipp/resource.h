#pragma once
// The IPP operations that the roles offer each other, and their "/ipp/" RPC binding.
//
// ipp::resource is the interface: the agent's IPP server and the repeater implement it, and
// ipp::stub carries each operation as an RPC request to a resource in another process.
//
//   ipp::resource::bind(&my_resource);                      // serve "/ipp/..." from it
//   auto agent = ipp::resource::bind(kavrone::uri("msgpackrpc+wss://agent:9630/msgpackrpc"));
//   agent->get_job(job_uri, [](kavrone::error_t code, const ipp::job& job) { ... });
//
// The RPC methods, their positional parameters and results are listed once in
// resource_methods.h; stub and binding are both derived from that table.
//
// Stubs for one scheme, host and port share one pooled RPC connection; it closes when the
// last stub holding it goes, or when its peer closes it (the next bind then builds a new
// one). A URI whose connection cannot be built gives a stub without a connection, whose
// operations answer network error (-32010) with empty values; nothing is pooled for it, so
// the next bind tries again.
//
// Every operation answers once, through its callback, with an error code (0 for success)
// and its values; a failure may carry values too (a peer's reply can hold both).
//
// The "/ipp/" methods carry no caller token: bind them only on endpoints that the roles
// alone reach. Passwords travel as positional strings, which RPC log lines hide.
//
// Run-loop thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/rpc.h"
#include "kavrone/uri.h"
#include "libipp/job.h"
#include "libipp/printer.h"

namespace ipp {

class resource {
public:
  static constexpr std::string_view rpc_prefix = "/ipp/";

  using printer_callback = std::function<void(kavrone::error_t, const printer&)>;
  using text_callback = std::function<void(kavrone::error_t, const std::string&)>;
  using job_callback = std::function<void(kavrone::error_t, const job&)>;
  using done_callback = std::function<void(kavrone::error_t)>;
  // The data read and whether it reaches the end of the document.
  using document_callback = std::function<void(kavrone::error_t, const kavrone::buffer&, const bool&)>;

  resource() = default;
  resource(const resource&) = delete;
  resource& operator=(const resource&) = delete;

  virtual void get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) = 0;
  // The text is what the resource makes of the credentials (the user's name, say).
  virtual void validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                            text_callback cb) = 0;
  virtual void create_job(const kavrone::uri& printer_uri, const std::string& user, const job::options& options,
                          job_callback cb) = 0;
  virtual void send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                             done_callback cb) = 0;
  virtual void release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const job::options& options,
                           done_callback cb) = 0;
  virtual void get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                            document_callback cb) = 0;
  // Served as "/ipp/get_job_attributes".
  virtual void get_job(const kavrone::uri& job_uri, job_callback cb) = 0;
  virtual void cancel_job(const kavrone::uri& job_uri, done_callback cb) = 0;
  virtual ~resource();

  // A new stub over the pooled connection for the URI's scheme, host and port (built with
  // the connection factory on first use).
  static std::shared_ptr<resource> bind(const kavrone::uri& destination);
  // Registers the eight "/ipp/" methods with the RPC manager, each served by `impl`, which
  // must outlive the process's dispatching; a later call for another resource replaces
  // them. A request with parameters of the wrong kinds gets invalid params (-32602) and
  // does not reach `impl`.
  static void bind(resource* impl);
};

// A resource in another process, reached over RPC.
class stub final : public resource {
public:
  // Holds one share of a pooled connection; see resource::bind.
  class lease;

  explicit stub(std::shared_ptr<lease> shared);
  ~stub() override;

  // The connection the operations are sent on; empty when none could be built.
  const std::shared_ptr<kavrone::rpc::connection>& connection() const noexcept { return connection_; }

  void get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) override;
  void validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                    text_callback cb) override;
  void create_job(const kavrone::uri& printer_uri, const std::string& user, const job::options& options,
                  job_callback cb) override;
  void send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                     done_callback cb) override;
  void release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const job::options& options,
                   done_callback cb) override;
  void get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                    document_callback cb) override;
  void get_job(const kavrone::uri& job_uri, job_callback cb) override;
  void cancel_job(const kavrone::uri& job_uri, done_callback cb) override;

private:
  std::shared_ptr<lease> lease_;
  std::shared_ptr<kavrone::rpc::connection> connection_;
};

}  // namespace ipp
