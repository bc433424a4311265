#pragma once
// The two ways values enter CLIPS text (constructs, instance texts, message arguments): bit
// sets as words of signed decimal numbers, and text as a string literal. Every value that
// comes from an object or from outside goes through clips_string_literal, so that no value
// can end its string and be read as CLIPS code.
//
//   "(value" + rule::bitset_text(tags) + ")"        // "(value 0 1)"
//   auto name = rule::clips_string_literal(s.name);  // "\"Lobby \\\"A\\\"\""
//   if (!name) return false;                         // text CLIPS cannot carry

#include <optional>
#include <string>
#include <string_view>

#include "libolvane/bit_vector.h"

namespace rule {

// For each word of the set, from word 0 to size() - 1: a blank and the word as a signed
// 64-bit decimal (bit 63 set reads negative). Bits 0 and 2 give " 5", a one-word empty set
// " 0", a two-word set holding bit 64 " 0 1", a zero-word set "".
std::string bitset_text(const olvane::bit_vector& set);

// `text` as a CLIPS string literal: a double quote, the text with a backslash put before
// every backslash and every double quote, a double quote. CLIPS reads it back byte for byte.
// Nothing for text holding a NUL (it would end CLIPS's text early) or a backspace (CLIPS's
// reader erases the character before it): such text never reaches CLIPS.
std::optional<std::string> clips_string_literal(std::string_view text);

}  // namespace rule
