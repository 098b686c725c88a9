#pragma once
// Extra exchange profiles: JSON files in the folder `exchanges` of the data
// folder, taken only when the owner signed every one of them. A profile
// decides where the broker sends real exchange keys, so the whole set is
// taken or none of it, and one line on standard error and in korvad.log
// says which.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/broker/exchanges/profile_registry.hpp"

namespace korva {

inline constexpr std::string_view kExchangesFolder = "exchanges";
inline constexpr std::string_view kProfileSignaturesFile = "signatures.json";

// Why a set of extra profiles was refused.
struct ExtraProfileError {
  enum class Kind {
    NoSignatures,  // signatures.json cannot be read
    Unsigned,      // a profile file has no usable signature (detail: the file name)
    Changed,       // a signature does not match its file (detail: the file name)
    WrongKey,      // pubkey is not owner.pub, or that is no usable Ed25519 key
    Bad,           // anything else that does not read (detail: what)
  };
  Kind kind = Kind::Bad;
  std::string detail;

  // As the log line writes it: NoSignatures, Unsigned("f.json"),
  // Changed("f.json"), WrongKey, Bad("...") with the quoted text escaped.
  std::string text() const;
};

// Checks the folder's set against signatures.json and the owner's key and
// adds the profiles of an accepted set to the registry, in the byte order
// of their file names. Without an `exchanges` folder nothing happens and
// nothing is said. Otherwise one line goes to standard error and to
// korvad.log: "korvad: extra exchange profiles loaded: " and the ids added,
// or "korvad: extra exchange profiles REFUSED (not signed by the owner
// key): " and the reason. Nothing here stops the caller.
void load_extra_profiles(ProfileRegistry& registry, const std::filesystem::path& data_dir);

// The same for the process's registry.
void load_extra_profiles(const std::filesystem::path& data_dir);

}  // namespace korva
