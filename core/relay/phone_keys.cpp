#include "core/relay/phone_keys.hpp"

namespace korva {

bool take_device_key(LinkPaired& link, const Json& message) {
  const std::string_view dev_pub = json_str_ref(message, "devPub");
  if (!link.device_pub) link.device_pub = std::string(dev_pub);
  return *link.device_pub == dev_pub;
}

bool register_passkey(LinkPaired& link, const Json& message) {
  if (link.passkey) return false;
  const Json* id = message.find("id");
  const Json* spki = message.find("publicKeySpki");
  // A message that does not carry the credential would take the link's one
  // passkey slot with nothing that could ever verify.
  if (id == nullptr || !id->is_string() || spki == nullptr || !spki->is_string()) return false;
  link.passkey = Passkey{.id = id->as_string(), .public_key_spki = spki->as_string(), .sign_count = 0};
  return true;
}

}  // namespace korva
