#pragma once
// The runtime's log categories. Each starts switched off; --log-markers switches them on
// by dotted path, e.g. "kavrone.socket.ip.tcp".

#include "kavrone/log.h"

namespace kavrone::log::categories {

// "kavrone", the top of the runtime's tree.
extern marker& runtime;
extern marker& arp;
extern marker& async_iter;
extern marker& buffer;
extern marker& connection;
extern marker& connection_http;
extern marker& connection_rpc;
extern marker& connection_rpc_json;
extern marker& connection_rpc_msgpack;
extern marker& connection_rpc_performance;
extern marker& database;
extern marker& dns_sd;
extern marker& logclk;
extern marker& machine;
extern marker& process;
extern marker& proxy;
extern marker& proxy_http;
extern marker& proxy_socks;
extern marker& socket;
extern marker& socket_filter;
extern marker& socket_ip;
extern marker& socket_ip_tcp;
extern marker& socket_ip_tcp_accept;
extern marker& socket_ip_tcp_close;
extern marker& socket_ip_tcp_connect;
extern marker& socket_ip_tcp_recv;
extern marker& socket_ip_tcp_send;
extern marker& socket_ip_udp;
extern marker& socket_ip_udp_bind;
extern marker& socket_ip_udp_close;
extern marker& socket_ip_udp_recv;
extern marker& socket_ip_udp_send;
extern marker& tls;
extern marker& websocket;

}  // namespace kavrone::log::categories
