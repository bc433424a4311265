/*
 * Builds the tree of log categories as namespace-scope references, each bound during static
 * initialisation to what declare_category returns for a parent and a short name. Each initialiser
 * below the first reads a reference bound earlier here, so moving a child above its parent would
 * use an unbound reference. That order holds within this file only: a static initialiser in
 * another source file may run before these are bound.
 */
#include "kavrone/log_categories.h"

namespace kavrone::log::categories {

// A parent is always declared before its children: the order of definition within one
// file is the order of initialisation.
marker& runtime = declare_category(marker::root(), "kavrone");
marker& arp = declare_category(runtime, "arp");
marker& async_iter = declare_category(runtime, "async_iter");
marker& buffer = declare_category(runtime, "buffer");
marker& connection = declare_category(runtime, "connection");
// The name passed is just the last step of the path; "http" is used again under proxy, and the
// parent argument tells the two apart.
marker& connection_http = declare_category(connection, "http");
marker& connection_rpc = declare_category(connection, "rpc");
marker& connection_rpc_json = declare_category(connection_rpc, "json");
marker& connection_rpc_msgpack = declare_category(connection_rpc, "msgpack");
marker& connection_rpc_performance = declare_category(connection_rpc, "performance");
marker& database = declare_category(runtime, "database");
marker& dns_sd = declare_category(runtime, "dns_sd");
marker& logclk = declare_category(runtime, "logclk");
marker& machine = declare_category(runtime, "machine");
marker& process = declare_category(runtime, "process");
marker& proxy = declare_category(runtime, "proxy");
marker& proxy_http = declare_category(proxy, "http");
marker& proxy_socks = declare_category(proxy, "socks");
marker& socket = declare_category(runtime, "socket");
marker& socket_filter = declare_category(socket, "filter");
marker& socket_ip = declare_category(socket, "ip");
marker& socket_ip_tcp = declare_category(socket_ip, "tcp");
// The deepest level: from the root the chain is kavrone, socket, ip, tcp, accept.
marker& socket_ip_tcp_accept = declare_category(socket_ip_tcp, "accept");
marker& socket_ip_tcp_close = declare_category(socket_ip_tcp, "close");
marker& socket_ip_tcp_connect = declare_category(socket_ip_tcp, "connect");
marker& socket_ip_tcp_recv = declare_category(socket_ip_tcp, "recv");
marker& socket_ip_tcp_send = declare_category(socket_ip_tcp, "send");
marker& socket_ip_udp = declare_category(socket_ip, "udp");
marker& socket_ip_udp_bind = declare_category(socket_ip_udp, "bind");
// Shares its short name with the tcp child, so the parent must be socket_ip_udp here.
marker& socket_ip_udp_close = declare_category(socket_ip_udp, "close");
marker& socket_ip_udp_recv = declare_category(socket_ip_udp, "recv");
marker& socket_ip_udp_send = declare_category(socket_ip_udp, "send");
marker& tls = declare_category(runtime, "tls");
marker& websocket = declare_category(runtime, "websocket");

}  // namespace kavrone::log::categories
