#pragma once
// Building the data of a DNS-SD TXT record (RFC 6763 section 6) from its entries, for every
// advertiser in the system: the printers' records and the roles' own service record.
//
//   kavrone::buffer data = dns::make_txt_record({"txtvers=1", "note=" + location});
//
// The wire gives an entry one length byte, and DNS-SD keeps a record's data small, so an
// entry can be too long for either. A long entry is cut at a UTF-8 character boundary (a
// browser shows its text, and half a character shows as garbage); an entry that does not
// fit the record whole is left out whole, so that no length byte is written without its
// text. Later entries that still fit are kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/buffer.h"

namespace dns {

// The most bytes one character-string carries.
inline constexpr std::size_t max_character_string = 255;
// The TXT data size the system advertises at most.
inline constexpr std::size_t max_txt_record = 768;

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8
// sequence. Bytes that are not UTF-8 are taken as single characters.
std::string_view cut_utf8(std::string_view text, std::size_t limit = max_character_string);

// Each entry, cut by cut_utf8, as one character-string of a record of at most `capacity`
// bytes, in order, leaving out the entries that would not fit whole. With no entry at all
// (or none that fits), the record is the single zero byte RFC 6763 asks for.
kavrone::buffer make_txt_record(const std::vector<std::string>& entries, std::size_t capacity = max_txt_record);

}  // namespace dns
