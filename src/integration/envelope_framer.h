#pragma once
// Gathers one envelope from bytes as they arrive on the socket. An envelope is one JSON object
// with nothing before it: the framer tracks nesting (skipping strings) and reports the object
// complete when its closing brace arrives, so a payload split over many reads is read whole
// without parsing it again after every read.

#include <cstddef>
#include <string>
#include <string_view>

#include "integration/hook_protocol.h"

namespace zembrol {

class EnvelopeFramer {
 public:
  enum class Status { needMore, complete, invalid, tooLarge };

  explicit EnvelopeFramer(std::size_t maxBytes = hookprotocol::kMaxEnvelopeBytes)
      : m_maxBytes(maxBytes) {}

  // Appends `chunk`. `invalid` as soon as the first non-blank byte is not "{"; `tooLarge` once
  // more than maxBytes have arrived. Bytes of the same chunk after the closing brace stay in
  // bytes(), so the decoder refuses trailing garbage; once complete, later chunks are ignored.
  Status feed(std::string_view chunk);
  Status status() const { return m_status; }
  const std::string& bytes() const { return m_bytes; }

 private:
  std::size_t m_maxBytes;
  std::string m_bytes;
  Status m_status = Status::needMore;
  bool m_started = false;
  bool m_inString = false;
  bool m_escaped = false;
  std::size_t m_depth = 0;
};

}  // namespace zembrol
