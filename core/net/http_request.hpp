#pragma once
// The one writer of HTTP/1.1 requests for every outbound client of the
// service and its programs: the request line, the header lines in the order
// the caller adds them, the blank line and the body. The writer checks
// nothing: each caller decides what may go into the head (and refuses a
// method, path or value that would break a line) before it writes.

#include <cstddef>
#include <string>
#include <string_view>

namespace korva {

// "name: value" and CR LF.
std::string header_line(std::string_view name, std::string_view value);

class HttpRequestWriter {
 public:
  // Starts with "METHOD target HTTP/1.1" and CR LF; `reserve` is a hint of
  // the whole request's size.
  HttpRequestWriter(std::string_view method, std::string_view target, std::size_t reserve = 0);

  // One header line.
  HttpRequestWriter& header(std::string_view name, std::string_view value);
  // Header lines already written with header_line, as they are.
  HttpRequestWriter& header_lines(std::string_view lines);

  // The blank line that ends the head, then the body; the writer is spent.
  std::string finish(std::string_view body = {}) &&;

 private:
  std::string text_;
};

}  // namespace korva
