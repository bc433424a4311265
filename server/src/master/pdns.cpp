// The public DNS zone client: one PATCH per zone server, in flight together, joined into one
// status by a multi_result_holder.

#include "pdns.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../markers.h"
#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/multi_result_holder.h"
#include "libolvane/settings.h"
#include "libolvane/zones.h"

namespace server {

using kavrone::error_t;

namespace {

constexpr std::string_view servers_setting = "OLVANE_PUBLIC_DNS_SERVERS";
constexpr std::string_view api_key_setting = "OLVANE_PUBLIC_DNS_API_KEY";

// Empty text stays empty instead of going through dname, because configured() reads an empty
// result as "no zone set".
std::string zone() {
  const std::string domain = olvane::zones::public_domain();
  return domain.empty() ? std::string() : dns::dname(domain).to_string(true);
}

// A JSON string literal of `text`, quotes included.
std::string quoted(std::string_view text) {
  // The JSON writer does the escaping, but it is given a whole document: a one-element array,
  // whose first and last characters, the brackets, are then cut off. For a.b. the writer gives
  // ["a.b."] and the result is "a.b." with its quotes.
  kavrone::any one = kavrone::any::array();
  one.push_back(std::string(text));
  const std::string array = kavrone::json::deflate(one);
  return array.substr(1, array.size() - 2);
}

bool trim_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> pdns::servers() {
  std::vector<std::string> found;
  const std::string list = olvane::settings::value(servers_setting, "");
  std::size_t at = 0;
  // The bound is <= so that an empty list or a trailing comma ends in one empty entry, dropped
  // below. With "a, b" (size 4) the first pass ends at 1 and gives "a", the second starts at 2,
  // skips the blank and gives "b", and `at` becomes 5, which stops the loop.
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::size_t first = at, last = end;
    while (first < last && trim_blank(list[first])) ++first;
    while (last > first && trim_blank(list[last - 1])) --last;
    // An entry of blanks alone leaves first equal to last and is dropped, so a setting of " , "
    // counts as no servers in configured().
    if (last > first) found.push_back(list.substr(first, last - first));
    at = end + 1;
  }
  return found;
}

bool pdns::configured() {
  return !servers().empty() && !olvane::settings::value(api_key_setting, "").empty() && !zone().empty();
}

kavrone::uri pdns::server_url(const std::string& host) {
  // The zone is read anew here; with none set the path would end in "zones/", so callers check
  // configured() first.
  return kavrone::uri("https", host, static_cast<std::uint16_t>(api_port), "/api/v1/servers/localhost/zones/" + zone());
}

std::string pdns::body(const dns::dname& name, const std::vector<kavrone::ip::address>& addresses) {
  // Written by hand: the member order stays as the zone API documents it.
  std::string records;
  for (const auto& address : addresses) {
    if (!address.is_v4()) continue;
    // The comma depends on the text so far, not on the position in the list: an IPv6 address
    // skipped at the front leaves no stray comma.
    if (!records.empty()) records += ',';
    records += "{\"content\":" + quoted(address.to_string()) + ",\"disabled\":false}";
  }
  return "{\"rrsets\":[{\"name\":" + quoted(name.to_string(true)) + ",\"type\":\"A\",\"ttl\":" +
         std::to_string(record_ttl) + ",\"changetype\":\"REPLACE\",\"records\":[" + records + "]}]}";
}

void pdns::update_all_servers(const dns::dname& name, const std::vector<kavrone::ip::address>& addresses,
                              completion_t completion) {
  // On this path the completion runs before the call returns, so the caller must be ready for it
  // by then.
  if (!configured()) {
    if (completion) completion(error_t::not_configured);
    return;
  }
  // Starts at ok and is touched only by failures, so a later success cannot cover an earlier
  // error. Each request's callback holds a copy, and this local one lasts until the loop is done,
  // so a request that fails at once inside update() does not end the join before the others are
  // sent.
  auto all = kavrone::multi_result_holder<error_t>::make(error_t::ok, std::move(completion));
  for (const std::string& host : servers()) {
    update(server_url(host), name, addresses, [all](error_t status) {
      if (status != error_t::ok) all->set(status);
    });
  }
}

void pdns::update(const kavrone::uri& server, const dns::dname& name,
                  const std::vector<kavrone::ip::address>& addresses, completion_t completion) {
  const std::string name_text = name.to_string(true);
  // Wraps a completion that may be empty, so that both the early return and the response callback
  // can call it unconditionally.
  auto finish = [completion = std::move(completion)](error_t status) {
    if (completion) completion(status);
  };
  auto request = std::make_shared<kavrone::http::message>(kavrone::http::method_t::patch, server);
  request->tls_authority = true;
  request->add_header("X-API-Key", olvane::settings::value(api_key_setting, ""));
  request->content_type = "application/json";
  const std::string text = body(name, addresses);
  *request << text;
  // The factory chooses the connection by the URL and returns the base type; a null after the cast
  // means there is no HTTP connection to send with.
  auto connection = std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(server));
  if (!connection) {
    KLOG_ERROR("update failed on % for name %: %", server.host, name_text, error_t::not_implemented);
    finish(error_t::not_implemented);
    return;
  }
  // Only the body is logged. The key travels in a header and must stay out of this line.
  KLOG_CAT(markers::master, "sending %", text);
  // The callback outlives this call, so it takes the host and the name as copies, not the
  // reference parameters. Its copy of the connection keeps that object alive until the request has
  // ended.
  connection->send_request(request, [connection, host = server.host, name_text, finish](
                                        error_t status, std::shared_ptr<kavrone::http::message>& response) {
    // The error status is tested before the response, and the response for null before its code is
    // read. A 422, for example, passes the first two tests, is logged with its number and is
    // reported as network_error.
    error_t result = error_t::ok;
    if (status != error_t::ok) {
      KLOG_ERROR("update failed on % for name %: %", host, name_text, status);
      result = status;
    } else if (!response) {
      KLOG_ERROR("update failed on % for name %: no response", host, name_text);
      result = error_t::network_error;
    } else if (response->status != kavrone::http::code_t::ok && response->status != kavrone::http::code_t::no_content) {
      KLOG_ERROR("update failed on % for name % (%)", host, name_text, static_cast<std::int32_t>(response->status));
      result = error_t::network_error;
    }
    finish(result);
    connection->close();
  });
}

}  // namespace server
