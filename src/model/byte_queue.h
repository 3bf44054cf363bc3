#pragma once
// ByteQueue: the bytes a frame reader has read and not yet handed out. Whole frames are taken
// off the front; the taken bytes are dropped once per append, not once per frame, so reading
// many small frames from one chunk stays linear. No Qt.

#include <cstddef>
#include <string>
#include <string_view>

namespace zembrol {

class ByteQueue {
 public:
  void append(std::string_view bytes) {
    if (m_start > 0) {
      m_buffer.erase(0, m_start);
      m_start = 0;
    }
    m_buffer.append(bytes);
  }
  // The bytes not yet taken; valid until the next append, take or clear.
  std::string_view held() const { return std::string_view(m_buffer).substr(m_start); }
  std::size_t size() const { return m_buffer.size() - m_start; }
  // Drops the first `count` held bytes (at most size()).
  void take(std::size_t count) {
    m_start += count;
    if (m_start >= m_buffer.size()) clear();
  }
  void clear() {
    m_buffer.clear();
    m_start = 0;
  }

 private:
  std::string m_buffer;
  std::size_t m_start = 0;  // where the bytes not yet taken begin
};

}  // namespace zembrol
