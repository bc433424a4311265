// An IPP request through the runtime's HTTP server as the IPP server will take it: the
// message hook makes the request an ipp::message, the body handler feeds each received piece
// to its parser, and the document reaches the installed receiver. The client is curl,
// sending the body chunked.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_listener.h"
#include "kavrone/http_server.h"
#include "libipp/message.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "read_file.h"

namespace {

namespace http = kavrone::http;
namespace tags = ipp::tags;

// Keeps what the receiver calls deliver, so the test can compare them with what was sent. The
// pointer returned at the begin comes back as the context of the later calls, which this sink
// ignores.
class document_sink : public ipp::document_receiver {
public:
  void* on_data_will_begin(ipp::message&) override {
    ++begins;
    return this;
  }
  void on_data(ipp::message&, const std::uint8_t* bytes, std::size_t count, void*) override {
    ++pieces;
    document.append(reinterpret_cast<const char*>(bytes), count);
  }
  void on_data_did_end(ipp::message&, void*) override { ++ends; }
  int begins = 0, pieces = 0, ends = 0;
  std::string document;
};

TEST(ipp_http, print_job_through_the_http_server_and_curl) {
  document_sink sink;
  // The sink lives on this test's stack, so it must be uninstalled before the test returns.
  ipp::install_receiver(&sink);
  auto& server = http::server::instance();
  // The server is one shared instance, so bindings left by another test could take the request
  // first.
  server.clear_bindings();
  server.bind(
      http::method_t::post, "*", "application/ipp",
      [](std::shared_ptr<http::message>& m) { m = std::make_shared<ipp::message>(*m); },
      [](http::message& m, kavrone::buffer& chunk, http::connection::reply_t) {
        // The hook above has already swapped the plain message for an ipp::message, so this call
        // lands in the IPP parser.
        m.on_body(chunk);
        return 0;
      },
      [](http::message& m, http::connection::reply_t reply) {
        // A reference cast throws std::bad_cast if the hook did not replace the message.
        auto& request = dynamic_cast<ipp::message&>(m);
        ipp::message response(request, http::code_t::ok, request.malformed() ? 0x0400 : 0x0000);
        // Echoing job-name lets the client side prove that the attributes were parsed, not just
        // skipped over.
        response.set(tags::job_attributes, "job-name",
                     ipp::values_t{request.attribute(tags::operation_attributes, "job-name")});
        reply(response, false);
        return 0;
      });
  kavrone::test::http_listener front;
  ASSERT_EQ(front.status(), kavrone::error_t::ok);

  const std::string document = kavrone::test::generated_bytes(300000);
  // The attributes and the document travel as one body; the sink must receive just the 300000
  // bytes after the attributes.
  const kavrone::test::temp_file body(
      kavrone::test::read_file(std::string(IPP_TEST_DATA) + "/print_job_request.bin") + document);
  const kavrone::test::temp_file answer("");
  // The answer body goes to a file, while -w prints the status code on the output that has()
  // searches.
  kavrone::test::program_peer curl(
      {"/usr/bin/curl", "-s", "--max-time", "10", "-H", "Content-Type: application/ipp", "-H",
       "Transfer-Encoding: chunked", "--data-binary", "@" + body.path(), "-o", answer.path(), "-w", "%{http_code}\n",
       "http://127.0.0.1:" + std::to_string(front.port()) + "/ipp/print"},
      false);
  ASSERT_TRUE(curl.wait_done());
  EXPECT_TRUE(curl.has("200"));

  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.ends, 1);
  EXPECT_GT(sink.pieces, 1);  // it came in pieces
  EXPECT_TRUE(sink.document == document);

  ipp::message response;
  // Must be set before the body is fed: a message of request kind would report to the installed
  // sink.
  response.kind = http::message::response_kind;
  response.on_body(kavrone::buffer(kavrone::test::read_file(answer.path())));
  response.on_message_complete();
  EXPECT_FALSE(response.malformed());
  EXPECT_EQ(response.op, 0x0000);
  EXPECT_EQ(response.request_id, 42U);
  EXPECT_EQ(ipp::as_string(response.attribute(tags::job_attributes, "job-name")).get(), "Quarterly report.pdf");
  server.clear_bindings();
  ipp::install_receiver(nullptr);
}

}  // namespace
