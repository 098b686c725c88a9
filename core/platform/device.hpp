#pragma once
// The device's display name and kind, shown to the person, to paired phones
// and written into proofs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::string_view kFallbackDeviceName = "This device";
inline constexpr std::size_t kDeviceNameMaxChars = 40;
// The person's own name for the device, in the data folder; it exists only
// while a name is set.
inline constexpr std::string_view kDeviceNameFile = "device-name.txt";

// Drops control characters (below U+0020 and U+007F to U+009F), trims white
// space at both ends, then keeps the first 40 characters. Broken UTF-8 is
// read with U+FFFD in its place. May give the empty text.
std::string clean_device_name(std::string_view text);

// The display name: device-name.txt in the data folder when it cleans to some
// text; else COMPUTERNAME, HOSTNAME and the system's host name in turn (see
// pick_device_name); else "This device". Reads the file on every call.
std::string device_name(const std::filesystem::path& data_dir);

// The choice behind device_name, over the sources it read: none for a file
// that cannot be read, a variable that is unset or not valid UTF-8, or a host
// name the system does not give. COMPUTERNAME that is not blank decides on its
// own: its cleaned text, or "This device" when cleaning leaves nothing.
std::string pick_device_name(const std::optional<std::string>& file_text,
                             const std::optional<std::string>& computer_name,
                             const std::optional<std::string>& host_name_var,
                             const std::optional<std::string>& system_host_name);

// "server" or "pc": KORVA_DEVICE_KIND when it is exactly one of those,
// otherwise "pc" (Linux has no installation type to ask). Worked out once per
// process; later calls give the same text even when the variable changes.
std::string_view detect_device_kind();

// The same rule for a given value of KORVA_DEVICE_KIND (none when unset),
// without the caching.
std::string_view device_kind_for(const std::optional<std::string_view>& env_value);

// The kind from the text printed by a query of the Windows installation type
// ("reg query ... /v InstallationType"): the first line that starts, after
// white space, with InstallationType decides; the value after its first
// REG_SZ, trimmed and lower-cased, beginning with "server" gives "server".
// Anything else, including no such line or no REG_SZ on it, gives "pc".
std::string_view device_kind_from_reg_output(std::string_view text);

}  // namespace korva
