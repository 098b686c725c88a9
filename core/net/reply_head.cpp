/*
 * Builds the head of an HTTP/1.1 reply by appending text to the caller's string, with the reason
 * phrase looked up when the caller gives none. Nothing already in the string is cleared, and no
 * body is written, so the caller adds the body after the head.
 */
#include "core/net/reply_head.hpp"

namespace korva {

void append_reply_head(std::string& out, const ReplyHead& head) {
  out += "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  // Only the phrase falls back; the number written before it stays as given. Status 599 with no
  // reason becomes "599 Internal Server Error".
  out += head.reason.empty() ? status_reason(head.status) : head.reason;
  out += "\r\n";
  if (head.accept_ranges) out += "Accept-Ranges: bytes\r\n";
  if (head.json) out += "Content-Type: application/json\r\n";
  // Names and values are copied without escaping, so a line break inside one would end its line
  // early and change the head.
  for (const auto& [name, value] : head.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // The length is the caller's figure and is not measured here. The body that follows must have
  // exactly that many bytes, or the client loses its place on a connection that stays open.
  out += "Content-Length: ";
  out += std::to_string(head.content_length);
  out += "\r\n";
  // HTTP/1.1 connections persist by default, so closing has to be said outright, while staying
  // open needs only the limits. An idle time of 5 seconds and 100 requests gives "timeout=5,
  // max=100".
  if (!head.keep_alive) {
    out += "Connection: close\r\n";
  } else {
    out += "Keep-Alive: timeout=";
    out += std::to_string(head.keep_alive->idle.count());
    out += ", max=";
    out += std::to_string(head.keep_alive->max_requests);
    out += "\r\n";
  }
  out += "\r\n";
}

// The views returned point at string literals, so they stay valid for the life of the program.
std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    // Any status not listed shares the phrase of 500, so the result is never empty.
    default: return "Internal Server Error";
  }
}

}  // namespace korva
