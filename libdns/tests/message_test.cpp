/*
 * Checks how DNS messages are decoded, encoded, compared, converted to the value form and printed.
 * Most tests either decode hand-written hex or build records in memory, encode them with to_buffer
 * and decode the result again. Encoding can change its argument: a message too large for UDP loses
 * whole sections and gets tc set, so a test that needs the original afterwards encodes a copy.
 * Failed decoding shows up in rcode rather than as an exception, and the records read up to that
 * point stay available for checking.
 */
#include "libdns/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "libdns/stream.h"
#include "log_capture.h"
#include "sample_message.h"

namespace {

using namespace dns;
using dns::test::hex;
using dns::test::rr;
using dns::test::unhex;
using kavrone::test::log_capture;

// A skip of 2 steps over the length that precedes a message on TCP. It must not exceed the
// buffer's size, because the subtraction is unsigned.
message decode(const kavrone::buffer& bytes, std::size_t skip = 0) {
  stream is(bytes.data() + skip, static_cast<std::size_t>(bytes.size()) - skip, false);
  return message(is);
}

message decode_hex(const std::string& text) { return decode(unhex(text)); }

// Compares questions by name and type, then the three record sections in order, so the same
// records in another order count as different.
void expect_same_records(const message& a, const message& b) {
  ASSERT_EQ(a.questions.size(), b.questions.size());
  for (std::size_t i = 0; i < a.questions.size(); ++i) {
    EXPECT_EQ(a.questions[i]->name, b.questions[i]->name);
    EXPECT_EQ(a.questions[i]->type, b.questions[i]->type);
  }
  const auto same = [](const auto& x, const auto& y) {
    // An ASSERT inside the lambda leaves only the lambda; the remaining sections are still
    // compared.
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::ostringstream line;
      line << *x[i];
      SCOPED_TRACE(line.str());
      EXPECT_TRUE(*x[i] == *y[i]);
      EXPECT_EQ(x[i]->ttl, y[i]->ttl);
      EXPECT_EQ(x[i]->to_any(), y[i]->to_any());
    }
  };
  same(a.answers, b.answers);
  same(a.authorities, b.authorities);
  same(a.additionals, b.additionals);
}

TEST(message, every_rdata_round_trips_over_udp_tcp_and_the_value_form) {
  const message original = test::sample_message();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    // Encoding takes a non-const message and may strip it, so each transport starts from a fresh
    // copy.
    message m = original;
    const kavrone::buffer wire = to_buffer(m, tcp);
    // If the sample outgrew the UDP limit, its sections would be dropped; this stops the test here
    // instead of in a confusing record mismatch below.
    ASSERT_FALSE(m.tc);
    const message back = decode(wire, tcp ? 2 : 0);
    EXPECT_EQ(back.rcode, rcode_t::ok);
    EXPECT_EQ(back.id, 0x1234);
    EXPECT_TRUE(back.qr && back.aa && back.rd && !back.ra && !back.tc);
    EXPECT_TRUE(back.llq);
    expect_same_records(original, back);
    const auto* loc = back.answers[7]->loc();
    ASSERT_NE(loc, nullptr);
    // Equality does not look at these three fields, so a codec that lost them would pass without
    // these checks.
    EXPECT_DOUBLE_EQ(loc->size, 1.0);
    EXPECT_DOUBLE_EQ(loc->horizontal_accuracy, 50.0);
    EXPECT_DOUBLE_EQ(loc->vertical_accuracy, 5.0);
    // The sample's TXT record has an empty string between these two; txt_strings() leaves it out.
    EXPECT_EQ(back.answers[6]->txt_strings(), (std::vector<std::string>{"txtvers=1", "rp=ipp/print"}));

    // The value form carries everything the wire form does, except raw rdata.
    message known = back;
    // Answer 8 is the record with raw rdata, which the value form cannot carry, so it is removed
    // before the two encodings are compared.
    known.answers.erase(known.answers.begin() + 8);
    message from_value(known.to_any());
    EXPECT_EQ(hex(to_buffer(from_value, tcp)), hex(to_buffer(known, tcp)));
  }
}

TEST(message, flag_bytes_and_rcodes) {
  struct row {
    const char* flags;  // the two header flag bytes
    bool qr, aa, tc, rd, ra;
    int op, rcode;
    const char* written;
  };
  const row rows[] = {
      {"8483", true, true, false, false, true, 0, 3, "8483"},
      {"0130", false, false, false, true, false, 0, 0, "0100"},  // AD and CD are dropped
      {"2a05", false, false, true, false, false, 5, 5, "2a05"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.flags);
    // The header is the id, the flag bytes and four zero counts, 12 bytes in all. For 8483, the
    // byte 84 holds qr (80) and aa (04), and 83 holds ra (80) and rcode 3.
    message m = decode_hex(std::string("abcd") + r.flags + "0000000000000000");
    EXPECT_EQ(m.id, 0xabcd);
    EXPECT_EQ(std::tuple(m.qr, m.aa, m.tc, m.rd, m.ra), std::tuple(r.qr, r.aa, r.tc, r.rd, r.ra));
    EXPECT_EQ(static_cast<int>(m.op), r.op);
    EXPECT_EQ(static_cast<int>(m.rcode), r.rcode);
    // Hex digits 4 to 7 are bytes 2 and 3, the flags. The last row also shows that a tc already
    // set is written back even though nothing was truncated.
    EXPECT_EQ(hex(to_buffer(m, false)).substr(4, 4), r.written);
  }
  message local;
  // The header has four bits for the rcode, so a local code above 15 is cut to its low four bits;
  // timed_out goes out as 3.
  local.rcode = rcode_t::timed_out;
  EXPECT_EQ(hex(to_buffer(local, false)).substr(4, 4), "0003");
  EXPECT_EQ(to_error(rcode_t::ok), kavrone::error_t::ok);
  EXPECT_EQ(to_error(rcode_t::not_authorized), kavrone::error_t::permission_denied);
  EXPECT_EQ(to_error(rcode_t::nxdomain), kavrone::error_t::network_error);
}

TEST(message, udp_truncates_whole_sections_and_tcp_keeps_them) {
  message m;
  m.questions.push_back(std::make_shared<question>(dname("many.example"), type_t::a));
  // Even with its owner name compressed to two bytes, an A record takes 2 + 10 + 4 = 16 bytes, so
  // 60 of them need 960 bytes on top of the header and question.
  for (int i = 0; i < 60; ++i) {
    m.answers.push_back(rr("many.example", type_t::a, 60, kavrone::ip::address("10.0.0." + std::to_string(i))));
  }
  m.additionals.push_back(rr("x.example", type_t::a, 60, kavrone::ip::address("10.1.0.1")));
  // The copy takes the TCP encoding, so m is still untouched when the UDP case below strips it.
  message big = m;
  const kavrone::buffer tcp = to_buffer(big, true);
  EXPECT_EQ(decode(tcp, 2).answers.size(), 60u);
  EXPECT_FALSE(big.tc);

  const kavrone::buffer udp = to_buffer(m, false);
  EXPECT_LE(udp.size(), message::udp_size);
  EXPECT_TRUE(m.tc);
  // Truncation is not a matter of keeping what fits: the single additional would fit by itself,
  // yet it goes as well.
  EXPECT_TRUE(m.answers.empty() && m.additionals.empty());
  const message back = decode(udp);
  EXPECT_TRUE(back.tc);
  EXPECT_EQ(back.questions.size(), 1u);
  EXPECT_TRUE(back.answers.empty() && back.additionals.empty());
  // The header counts must match the emptied sections; if they still announced 60 answers,
  // decoding would end in format_error.
  EXPECT_EQ(back.rcode, rcode_t::ok);

  // Questions that do not fit on their own give nothing to send.
  message questions_only;
  // Each name takes 3 * 64 + 1 = 193 bytes and each question 197, so four need 788 plus the
  // header. The labels run a to d, e to h and i to l without a repeat, so compression cannot
  // shorten them.
  for (int i = 0; i < 4; ++i) {
    questions_only.questions.push_back(std::make_shared<question>(
        dname(std::string(63, 'a' + i) + "." + std::string(63, 'e' + i) + "." + std::string(63, 'i' + i)), type_t::a));
  }
  EXPECT_EQ(to_buffer(questions_only, false).size(), 0u);
}

TEST(message, a_partial_message_keeps_what_was_read_and_carries_format_error) {
  log_capture capture;
  // Two questions, then an answer whose rdata (16 bytes announced) runs past the end.
  const message m = decode_hex(
      "00018180000200010000000001610000010001016200000100010161000001000100000e100010c0000207");
  EXPECT_EQ(m.rcode, rcode_t::format_error);
  EXPECT_EQ(m.questions.size(), 2u);
  // The answer whose rdata failed stays in the list with its name and TTL, so a caller has to look
  // at rcode before relying on the rdata.
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0]->name, dname("a"));
  EXPECT_EQ(m.answers[0]->ttl, 3600u);
  EXPECT_TRUE(capture.logged("is.code() == rcode_t::ok"));

  // One byte is too short for the id, which stays 0, and the byte is then read as the first flag
  // byte: 84 is qr (80) plus aa (04).
  const message one = decode_hex("84");
  EXPECT_EQ(one.id, 0);
  EXPECT_TRUE(one.qr && one.aa);
  EXPECT_EQ(one.rcode, rcode_t::format_error);
  EXPECT_TRUE(one.questions.empty());
}

// The reader must neither take bytes beyond a record's rdlength nor stop short of its end. The A
// record with 16 bytes uses four and skips twelve, while the NS name 01 62 00 needs three bytes
// and may not borrow the third from the next record.
TEST(message, each_rdata_is_read_inside_its_length) {
  struct row {
    const char* what;
    const char* answers;  // the answer section after a header announcing two answers
    rcode_t rcode;
  };
  // "a." A IN 60: name 016100, type 0001, class 0001, ttl 0000003c.
  const row rows[] = {
      {"A with rdlength 16, then an A", "016100000100010000003c0010c00002070000000000000000000000000161000001000100000000000400000001",
       rcode_t::ok},
      {"A with rdlength 2", "016100000100010000003c0002c000016100000100010000003c0004c0000207", rcode_t::format_error},
      {"NS name running past rdlength 2", "016100000200010000003c000201620000016100000100010000003c0004c0000207",
       rcode_t::format_error},
      {"TXT with a zero length byte, then an A", "016100001000010000003c000703613d62000163" "016100000100010000000000040a000001",
       rcode_t::ok},
      {"TXT string past its rdlength", "016100001000010000003c000203616161016100000100010000000000040a000001",
       rcode_t::format_error},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    log_capture capture;
    const message m = decode_hex(std::string("000181800000000200000000") + r.answers);
    EXPECT_EQ(m.rcode, r.rcode);
    // A correct second answer proves that reading resumed exactly where the first record's rdata
    // ended.
    if (r.rcode == rcode_t::ok) {
      ASSERT_EQ(m.answers.size(), 2u);
      EXPECT_EQ(m.answers[1]->name, dname("a"));
      EXPECT_EQ(m.answers[1]->type, type_t::a);
    }
  }
  const message txt = decode_hex(std::string("000181800000000200000000") + rows[3].answers);
  ASSERT_NE(txt.answers[0]->txt(), nullptr);
  // The stored rdata keeps the zero length byte, so it can be written back unchanged; only the
  // list of strings drops the empty one.
  EXPECT_EQ(hex(*txt.answers[0]->txt()), "03613d620001" "63");
  EXPECT_EQ(txt.answers[0]->txt_strings(), (std::vector<std::string>{"a=b", "c"}));
}

TEST(message, opt_records_and_the_llq_option) {
  struct row {
    const char* what;
    const char* rdata;  // after the OPT header's rdlength
    rcode_t rcode;
    std::size_t options;
    std::uint16_t code;
  };
  // Code 1, length 0x12 = 18, then version 1, opcode 1, error 0, an eight-byte id of 1 and a lease
  // of 0x3c = 60 seconds.
  const char* llq18 = "0001001200010001000000000000000000010000003c";
  const row rows[] = {
      {"RFC 8764's 18 bytes", llq18, rcode_t::ok, 1, 1},
      {"our older 19-byte form", "0001001300010001000000000000000000010000003c00", rcode_t::ok, 1, 1},
      {"option 2 then LLQ", "000200020000" "0001001200010001000000000000000000010000003c", rcode_t::ok, 1, 1},
      {"first option longer than the record", "000100ff0001", rcode_t::format_error, 0, 0},
      {"LLQ shorter than its fields", "0001000400010001", rcode_t::format_error, 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    log_capture capture;
    const std::string rdata = r.rdata;
    char length[24];
    // Two hex digits make a byte, so the 44 digits of llq18 give an rdlength of 22, written 0016.
    std::snprintf(length, sizeof length, "%04zx", rdata.size() / 2);
    const message m = decode_hex(std::string("000100000000000000000001") + "00002904d000000000" + length + rdata);
    EXPECT_EQ(m.rcode, r.rcode);
    ASSERT_EQ(m.additionals.size(), 1u);
    const auto* opt = m.additionals[0]->opt();
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->options.size(), r.options);
    // The code is set as soon as an LLQ option header is accepted, so the too-short option leaves
    // code 1 with no option stored. An option that overruns the record fails earlier and leaves 0.
    EXPECT_EQ(opt->code, r.code);
    EXPECT_EQ(m.llq, r.rcode == rcode_t::ok);
    // An OPT record uses its class field for the UDP payload size; 04d0 is 1232.
    EXPECT_EQ(m.additionals[0]->klass, 1232);
  }

  llq_option plain;
  plain.version = 1;
  plain.opcode = 1;
  plain.id = 1;
  plain.lease = 60;
  message m;
  m.additionals.push_back(std::make_shared<resource>(dname(), type_t::opt, 1232, 0, plain));
  const std::string wire = hex(to_buffer(m, false));
  // The option is the last thing in the message, so comparing the tail checks its bytes without
  // spelling out the headers.
  EXPECT_EQ(wire.substr(wire.size() - std::string(llq18).size()), llq18);
  plain.strings = {"su=abc"};
  m.additionals[0] = std::make_shared<resource>(dname(), type_t::opt, 1232, 0, plain);
  const message back = decode(to_buffer(m, false));
  ASSERT_EQ(back.additionals.size(), 1u);
  EXPECT_EQ(back.additionals[0]->opt()->options.at(0).strings, plain.strings);

  // Only the first additional announces a long-lived query.
  message second;
  second.additionals.push_back(rr("x", type_t::a, 1, kavrone::ip::address("10.0.0.1")));
  second.additionals.push_back(std::make_shared<resource>(dname(), type_t::opt, 1232, 0, plain));
  EXPECT_FALSE(decode(to_buffer(second, false)).llq);
}

TEST(message, srv_targets_are_never_compressed_but_may_be_pointed_into) {
  message m;
  m.answers.push_back(rr("host.example", type_t::a, 1, kavrone::ip::address("10.0.0.1")));
  // The first record takes 14 + 10 + 4 = 28 bytes. This owner name is the label svc (4 bytes) plus
  // a pointer to example (2), and with the ten fixed bytes its rdata starts 16 bytes further on.
  m.answers.push_back(rr("svc.example", type_t::srv, 1, srv_rdata{1, 2, 3, dname("host.example")}));
  m.answers.push_back(rr("host.example", type_t::a, 1, kavrone::ip::address("10.0.0.2")));
  const std::string wire = hex(to_buffer(m, false));
  // The SRV rdata: priority, weight, port, then host.example in full.
  EXPECT_NE(wire.find("000100020003" "04686f7374076578616d706c6500"), std::string::npos);
  // The third owner name points at the SRV target (offset 12 + 28 + 16 + 6 = 62), not at
  // the first owner name.
  EXPECT_NE(wire.find("c03e0001"), std::string::npos);
}

TEST(message, equality_compares_txt_and_raw_rdata_by_bytes) {
  // The text passes through string_view from a C string, so a zero byte in it would cut the rdata
  // short.
  const auto txt = [](const char* bytes) {
    return *rr("t", type_t::txt, 1, std::make_shared<kavrone::buffer>(std::string_view(bytes)));
  };
  // The literal is split because a is a hex digit: written as one piece, the escape would swallow
  // it.
  EXPECT_TRUE(txt("\x03" "a=b") == txt("\x03" "a=b"));
  EXPECT_FALSE(txt("\x03" "a=b") == txt("\x03" "a=c"));
  const auto raw = [](const char* bytes) {
    return *rr("r", static_cast<type_t>(99), 1, kavrone::buffer(std::string_view(bytes)));
  };
  EXPECT_TRUE(raw("v=spf1") == raw("v=spf1"));
  EXPECT_FALSE(raw("v=spf1") == raw("v=spf2"));
  // Sizes and accuracies of a location play no part; TTLs neither.
  kavrone::location here;
  here.latitude = 1;
  kavrone::location there = here;
  there.size = 9;
  EXPECT_TRUE(*rr("l", type_t::loc, 1, here) == *rr("l", type_t::loc, 2, there));
  bool ok = true;
  // A TXT string has a one-byte length and so holds at most 255 characters. With 256 the
  // constructor reports failure through ok and leaves the record without TXT data.
  const resource too_long(dname("t"), type_t::txt, class_in, 1, std::vector<std::string>{std::string(256, 'x')}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(too_long.txt(), nullptr);
}

TEST(message, value_form_keeps_large_ttls_and_reads_leniently) {
  // This TTL is above 2147483647, so it would come back wrong if the value form squeezed it
  // through a signed 32-bit integer.
  resource big(dname("a.example"), type_t::a, class_in, 4000000000u, kavrone::ip::address("10.0.0.1"));
  const resource back(big.to_any());
  EXPECT_EQ(back.ttl, 4000000000u);
  EXPECT_TRUE(back == big);
  EXPECT_EQ(back.time, 0);
  // Fields of the wrong kind fall back to their defaults; nothing is thrown.
  const resource junk(kavrone::any{{"name", 5}, {"type", "x"}, {"rdata", "y"}});
  EXPECT_TRUE(junk.name.empty());
  EXPECT_EQ(static_cast<int>(junk.type), 0);
  const message empty(kavrone::any::object());
  // Empty sections are left out of the value form altogether rather than stored as empty lists.
  EXPECT_EQ(empty.to_any(), (kavrone::any{{"id", 0}, {"qr", false}, {"op", 0}, {"aa", false}, {"tc", false},
                                          {"rd", false}, {"ra", false}, {"rcode", 0}}));
}

TEST(message, dump_and_record_lines) {
  std::ostringstream empty;
  // The question heading is printed even with no questions, while the headings of the other empty
  // sections are left out.
  empty << message();
  EXPECT_EQ(empty.str(),
            ";; ->>HEADER<<- opcode: QUERY, status: ok, id: 0\n"
            ";; flags:; QUESTION: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0\n"
            "\n"
            ";; QUESTION SECTION:\n"
            "\n");
  message m = test::sample_message();
  m.rcode = static_cast<rcode_t>(3843);
  // Class 0x8001 has no name here and is printed as the number 32769, and the unknown type prints
  // as Unknown with no rdata after it.
  m.answers.push_back(std::make_shared<resource>(dname("mdns.local"), static_cast<type_t>(249), 0x8001, 10,
                                                 kavrone::buffer()));
  m.answers.push_back(rr("empty.example", type_t::txt, 1, std::vector<std::string>{}));
  std::ostringstream dump;
  dump << m;
  const std::string text = dump.str();
  const auto has = [&](const std::string& part) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  };
  has(";; ->>HEADER<<- opcode: QUERY, status: timed out, id: 4660\n;; flags: qr aa rd; QUESTION: 1, ANSWER: 11,");
  // Question names are padded to 55 columns; record names are padded to 45 and followed by a
  // ten-column TTL, so the class column lines up in both.
  has(";_ipp._tcp.example.org." + std::string(55 - 22, ' ') + "IN        PTR       \n");
  has(";printer.example.org." + std::string(45 - 20, ' ') + "120       IN        A         192.0.2.7\n");
  has("0 5 631 printer.example.org.\n");
  has("TXT       txtvers=1 rp=ipp/print \n");
  has("ns1.example.org. hostmaster.example.org. 2024010101 7200 900 1209600 60\n");
  has("OPT       LLQ 1 SETUP OK 72623859790382856 7200 \n");
  has("32769     Unknown   \n");
  has("TXT       \n");
  has(";; AUTHORITY SECTION:\n");
  EXPECT_EQ(class_name(0x8001), "32769");
  EXPECT_STREQ(type_name(static_cast<type_t>(249)), "Unknown");
  EXPECT_STREQ(type_name(static_cast<type_t>(32769)), "DLV");
  EXPECT_EQ(type_from_text("aaaa"), type_t::aaaa);
  // The lookup is case-sensitive, and text it does not recognise comes back as type a rather than
  // as an error.
  EXPECT_EQ(type_from_text("AAAA"), type_t::a);
  EXPECT_EQ(option_code_name(7), "UNKNOWN (7)");
}

}  // namespace
