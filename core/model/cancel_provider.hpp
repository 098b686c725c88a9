#pragma once
// The interface through which the stop asks a service to undo what an
// allowed action left behind, and the filling of a cancel request's
// template. The engine keeps the providers and calls them; the credential
// broker implements one per service it can undo, so both live below the two.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korva {

// What a service says when asked whether a cancel took.
enum class CancelConfirmation : std::uint8_t { Yes, No, Unknown };

// A service that can undo what its handles name. The credential broker
// registers one per service it can undo; the stop calls them on the main
// thread.
class CancelProvider {
 public:
  virtual ~CancelProvider() = default;
  // Asks the service to cancel what the handle names; an error text when it
  // refused or could not be reached.
  virtual std::expected<void, std::string> cancel(std::string_view handle) = 0;
  virtual CancelConfirmation confirm_cancelled(std::string_view handle) = 0;
  // Called once on every provider at the start of each stop, before any
  // cancel: the provider revokes what the stop must cut off at once (the
  // credential broker withdraws every stand-in key it gave out). What a
  // provider learned from earlier cancels it keeps.
  virtual void prepare() = 0;
};

// Service name (byte-exact) to the provider that undoes its effects.
using CancelProviders = std::map<std::string, std::shared_ptr<CancelProvider>, std::less<>>;

// A service's cancel request from its template: "{nonce}" becomes the nonce
// in decimal and "{0}", "{1}" ... the values, every occurrence, in a single
// pass over the template, so a value is never read as a placeholder. A
// value holding "{" or "}" is refused (the text names its position): a
// request built from it could not be trusted to say what the handle said.
std::expected<std::string, std::string> fill_cancel_template(std::uint64_t nonce,
                                                             std::span<const std::string> values,
                                                             std::string_view template_text);

}  // namespace korva
