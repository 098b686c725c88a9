/*
 * Appends every piece of a request to one growing string, so the text follows the order of the
 * calls; the header methods return the writer for chaining, and finish moves the string out.
 */
#include "core/net/http_request.hpp"

#include <utility>

namespace korva {

std::string header_line(std::string_view name, std::string_view value) {
  std::string out;
  // The 4 counts the colon, the blank, CR and LF, so the appends need no further allocation.
  out.reserve(name.size() + value.size() + 4);
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
  return out;
}

HttpRequestWriter::HttpRequestWriter(std::string_view method, std::string_view target, std::size_t reserve) {
  text_.reserve(reserve);
  text_ += method;
  text_ += ' ';
  text_ += target;
  text_ += " HTTP/1.1\r\n";
}

HttpRequestWriter& HttpRequestWriter::header(std::string_view name, std::string_view value) {
  text_ += name;
  text_ += ": ";
  text_ += value;
  text_ += "\r\n";
  return *this;
}

HttpRequestWriter& HttpRequestWriter::header_lines(std::string_view lines) {
  text_ += lines;
  return *this;
}

std::string HttpRequestWriter::finish(std::string_view body) && {
  text_ += "\r\n";
  text_ += body;
  return std::move(text_);
}

}  // namespace korva
