/*
 * Converts a DNS message between its wire bytes, a keyed value tree and readable text. Reading
 * from a stream takes the header first, then as many questions and records as its counts announce,
 * and marks a broken message with format_error. Writing goes through to_buffer, which falls back
 * to a truncated message when the full one does not fit. The four sections keep the same order in
 * every form.
 */
#include "libdns/message.h"

#include <ostream>

#include "kavrone/log.h"
#include "libdns/stream.h"

namespace dns {

namespace {

// Appends up to count entries and stops at the first stream error. The entry that failed has
// already been added: with count 3 and a break in the second, the section holds two entries and
// the result is false.
template <typename R, typename Vector>
bool read_section(stream& is, std::uint16_t count, Vector& section) {
  for (std::uint16_t i = 0; i < count; ++i) {
    section.push_back(std::make_shared<R>(is));
    if (is.code() != rcode_t::ok) {
      ::kavrone::log::check_failed(__FILE__, "dns::message::message", __LINE__, "is.code() == rcode_t::ok");
      return false;
    }
  }
  return true;
}

// Takes the counts from the vectors themselves, so clearing a section also corrects the header on
// the next write.
void write_message(stream& os, const message& m) {
  os << m.id;
  // A reply with op 0, aa and rd set gives 0x80 + 4 + 1 = 0x85.
  os << static_cast<std::uint8_t>((m.qr ? 0x80 : 0) | ((static_cast<unsigned>(m.op) & 0xF) << 3) | (m.aa ? 4 : 0) |
                                  (m.tc ? 2 : 0) | (m.rd ? 1 : 0));
  // Only the low four bits of rcode fit here: ra with rcode 3 gives 0x83.
  os << static_cast<std::uint8_t>((m.ra ? 0x80 : 0) | (static_cast<std::uint32_t>(m.rcode) & 0xF));
  os << static_cast<std::uint16_t>(m.questions.size()) << static_cast<std::uint16_t>(m.answers.size())
     << static_cast<std::uint16_t>(m.authorities.size()) << static_cast<std::uint16_t>(m.additionals.size());
  for (const auto& q : m.questions) os << *q;
  for (const auto& r : m.answers) os << *r;
  for (const auto& r : m.authorities) os << *r;
  for (const auto& r : m.additionals) os << *r;
}

// An empty section adds no key at all, so readers of the tree must accept its absence.
template <typename R>
void section_to_any(kavrone::any& out, const char* key, const std::vector<std::shared_ptr<R>>& section) {
  if (section.empty()) return;
  kavrone::any list = kavrone::any::array();
  list.reserve(section.size());
  for (const auto& r : section) list.push_back(r->to_any());
  out[key] = std::move(list);
}

template <typename R>
void section_from_any(const kavrone::any& value, std::vector<std::shared_ptr<R>>& section) {
  for (const auto& element : value) section.push_back(std::make_shared<R>(element));
}

}  // namespace

message::message(stream& is) {
  std::uint8_t flags1 = 0, flags2 = 0;
  // Zeroed, like the flags, so that they have defined values before the stream is read.
  std::uint16_t counts[4] = {};
  is >> id >> flags1 >> flags2 >> counts[0] >> counts[1] >> counts[2] >> counts[3];
  qr = flags1 & 0x80;
  // The mask drops the qr bit that the shift brings along: 0xA8 >> 3 is 0x15, and & 0xF leaves 5.
  op = static_cast<opcode_t>((flags1 >> 3) & 0xF);
  aa = flags1 & 0x04;
  tc = flags1 & 0x02;
  rd = flags1 & 0x01;
  ra = flags2 & 0x80;
  rcode = static_cast<rcode_t>(flags2 & 0xF);
  // The sections lie back to back with no offsets, so a failure must stop the reading of later
  // ones; && does that.
  const bool complete = is.code() == rcode_t::ok && read_section<question>(is, counts[0], questions) &&
                        read_section<resource>(is, counts[1], answers) &&
                        read_section<resource>(is, counts[2], authorities) &&
                        read_section<resource>(is, counts[3], additionals);
  // A partial message must not pass for a clean one: a reply whose last record broke off
  // would otherwise be cached or answered as if it were whole.
  if (!complete) rcode = rcode_t::format_error;
  // Only the first additional record is examined, so an opt record further back does not affect
  // llq.
  if (!additionals.empty() && additionals.front()->type == type_t::opt) {
    const auto* opt = additionals.front()->opt();
    llq = opt && opt->code == 1 && !opt->options.empty();
  }
}

message::message(const kavrone::any& value) {
  id = value["id"].to_uint16();
  const auto flag = [&](const char* key) { return value[key].to_bool(); };
  qr = flag("qr");
  aa = flag("aa");
  tc = flag("tc");
  rd = flag("rd");
  ra = flag("ra");
  op = static_cast<opcode_t>(value["op"].to_uint8());
  // Not masked to four bits as on the wire; to_any stores the full value, which is read back here.
  rcode = static_cast<rcode_t>(value["rcode"].to_int32());
  section_from_any(value["questions"], questions);
  section_from_any(value["answers"], answers);
  section_from_any(value["authorities"], authorities);
  section_from_any(value["additionals"], additionals);
}

kavrone::any message::to_any() const {
  kavrone::any out = kavrone::any::object();
  out["id"] = id;
  out["qr"] = qr;
  out["op"] = static_cast<std::uint8_t>(op);
  out["aa"] = aa;
  out["tc"] = tc;
  out["rd"] = rd;
  out["ra"] = ra;
  out["rcode"] = static_cast<std::int32_t>(rcode);
  section_to_any(out, "questions", questions);
  section_to_any(out, "answers", answers);
  section_to_any(out, "authorities", authorities);
  section_to_any(out, "additionals", additionals);
  return out;
}

// May change m: after an overflow the caller's message has tc set and only its questions left.
// Copy it first if the records are still needed.
kavrone::buffer to_buffer(message& m, bool tcp) {
  stream os(tcp ? message::tcp_size : message::udp_size, tcp);
  write_message(os, m);
  if (os.overflowed()) {
    // Set before the second write so that the header carries it, telling the receiver that records
    // were left out.
    m.tc = true;
    m.answers.clear();
    m.authorities.clear();
    m.additionals.clear();
    // Without this the second attempt would follow the bytes of the first one.
    os.rewind();
    write_message(os, m);
    // Bytes cut off inside the questions would be a malformed message: send nothing.
    if (os.overflowed()) return kavrone::buffer();
  }
  return os.detach();
}

std::ostream& operator<<(std::ostream& os, const message& m) {
  os << ";; ->>HEADER<<- opcode: " << m.op << ", status: " << m.rcode << ", id: " << m.id << std::endl;
  os << ";; flags:" << (m.qr ? " qr" : "") << (m.aa ? " aa" : "") << (m.rd ? " rd" : "") << (m.ra ? " ra" : "")
     << "; QUESTION: " << m.questions.size() << ", ANSWER: " << m.answers.size()
     << ", AUTHORITY: " << m.authorities.size() << ", ADDITIONAL: " << m.additionals.size() << std::endl;
  os << std::endl;
  os << ";; QUESTION SECTION:" << std::endl;
  for (const auto& q : m.questions) os << *q << std::endl;
  os << std::endl;
  // Skips the title along with an empty section, whereas the question heading above is printed
  // even with no questions.
  const auto section = [&os](const char* title, const std::vector<std::shared_ptr<resource>>& records) {
    if (records.empty()) return;
    os << title << std::endl;
    for (const auto& r : records) os << *r << std::endl;
    os << std::endl;
  };
  section(";; ANSWER SECTION:", m.answers);
  section(";; AUTHORITY SECTION:", m.authorities);
  section(";; ADDITIONAL SECTION:", m.additionals);
  return os;
}

}  // namespace dns
