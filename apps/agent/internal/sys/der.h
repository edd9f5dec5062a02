// A reader of DER, the encoding of certificates and signatures: one element
// at a time from the front of a view, definite lengths only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvid::sys::der {

struct Tlv {
  unsigned char tag = 0;
  std::string_view all;   // tag, length and value
  std::string_view body;  // the value
};

// Reads one element from the front of `in` (definite lengths only: signatures are DER).
bool Next(std::string_view& in, Tlv& out);
bool Expect(std::string_view& in, unsigned char tag, Tlv& out);
// The children of a constructed element, in order.
std::vector<Tlv> Children(std::string_view body);

constexpr unsigned char kSeq = 0x30, kSet = 0x31, kOid = 0x06, kOctets = 0x04, kInt = 0x02, kBits = 0x03;

// UTCTime or GeneralizedTime (fractions ignored), in Unix seconds.
std::optional<std::int64_t> ParseTime(const Tlv& t);

}  // namespace orvid::sys::der
