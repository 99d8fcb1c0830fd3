/*
 * Decides where the SDK keeps its files and which user ids and serials may become part of a path.
 * The paths grow from the home directory through sdk_home() and user_base_dir() to the parameter,
 * model and tactile locations of a user. An empty user id is valid and stands for the SDK home
 * itself, while a named user gets a directory under users. The path builders only compute;
 * ensure_parent_dir() is what creates directories.
 */
#include "kivo_sdk/home/layout.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <vector>

#include "kivo_sdk/home/home_env.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::home {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxUserIdLength = 80;
constexpr std::size_t kMaxSerialLength = 64;

// Plain ASCII ranges, independent of the locale. No path separator is accepted, so a checked name
// stays a single path component.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// True for an empty text, so callers that need a name must test for emptiness themselves.
bool only_name_chars(std::string_view s) {
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest; 16384 is then the starting size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, which takes six
  // doublings from 16384.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir) return std::nullopt;
  // Copied, because pw_dir points into buf, which ends with this function.
  return std::string(found->pw_dir);
}

// Falls back to the working directory, so path building goes on even when no home is known.
fs::path home_directory() { return known_home_directory().value_or(fs::path(".")); }

}  // namespace

// The environment goes first and the password database second; an empty value counts as missing in
// both. Callers that must not fall back to the working directory can test for nullopt.
std::optional<fs::path> known_home_directory() {
  const auto env = home_env();
  if (env && !env->empty()) return fs::path(*env);
  const auto pw = passwd_home();
  if (pw && !pw->empty()) return fs::path(*pw);
  return std::nullopt;
}

std::string_view hand_model_file_name(HandSide side) {
  return side == HandSide::Left ? "left_hand.urdf" : "right_hand.urdf";
}

// The same order of choice as above, but on values passed in, so it reads neither the environment
// nor the password database.
fs::path choose_home_directory(std::optional<std::string_view> env_home, std::optional<std::string_view> passwd_home) {
  if (env_home && !env_home->empty()) return fs::path(*env_home);
  if (passwd_home && !passwd_home->empty()) return fs::path(*passwd_home);
  return fs::path(".");
}

fs::path sdk_home() { return home_directory() / ".kivo" / "sdk"; }

fs::path users_dir() { return sdk_home() / "users"; }

bool validate_user_id(std::string_view id) {
  // The empty id is valid; user_base_dir() maps it to the SDK home.
  if (id.empty()) return true;
  if (id == ".") return false;
  // A dot passes the character check, so the two names that would mean this directory and its
  // parent are refused explicitly.
  if (id.size() > kMaxUserIdLength || id == "..") return false;
  if (!only_name_chars(id)) return false;
  // An id becomes an entry directly under users_dir(), so these registry names are reserved.
  if (id == "registry.toml" || id == "registry.lock") return false;
  return id != "registry.toml.tmp";
}

// Unlike a user id, a serial may not be empty, since it names a file or directory of its own.
kivo::Result<kivo::Unit, SdkError> validate_device_sn(std::string_view sn) {
  if (sn.empty() || sn == "." || sn == ".." || sn.size() > kMaxSerialLength || !only_name_chars(sn))
    return kivo::err(detail::internal_error(
        fmt::format("invalid device serial number '{}'; expected a non-empty safe device serial name", sn)));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> require_storage_user_id(std::string_view user_id) {
  if (!validate_user_id(user_id))
    return kivo::err(detail::internal_error(fmt::format("invalid SDK user id for storage: {}", user_id)));
  return kivo::Unit{};
}

// Same check and text as require_storage_user_id(), but reported as invalid data instead of an
// internal error.
kivo::Result<kivo::Unit, SdkError> require_bundle_user_id(std::string_view user_id) {
  if (!validate_user_id(user_id))
    return kivo::err(detail::invalid_data_error(fmt::format("invalid SDK user id for storage: {}", user_id)));
  return kivo::Unit{};
}

PathResult user_dir(std::string_view user_id) {
  // The empty id is refused here although it is valid: appending it would give the directory
  // shared by all users.
  if (user_id.empty() || !validate_user_id(user_id))
    return kivo::err(detail::internal_error(fmt::format("invalid SDK user id for storage: {}", user_id)));
  return users_dir() / fs::path(user_id);
}

PathResult user_base_dir(std::string_view user_id) {
  KIVO_TRY(require_storage_user_id(user_id));
  if (user_id.empty()) return sdk_home();
  return user_dir(user_id);
}

PathResult user_params_file(std::string_view user_id, std::string_view sn) {
  // Checked before the serial, so when both are bad the user id is the one reported.
  KIVO_TRY(require_storage_user_id(user_id));
  KIVO_TRY(validate_device_sn(sn));
  fs::path base = KIVO_TRY(user_base_dir(user_id));
  return base / "params" / fmt::format("{}.toml", sn);
}

PathResult user_models_dir(std::string_view user_id) {
  fs::path base = KIVO_TRY(user_base_dir(user_id));
  return base / "models";
}

PathResult user_hand_model_file(std::string_view user_id, HandSide side) {
  fs::path dir = KIVO_TRY(user_models_dir(user_id));
  return dir / hand_model_file_name(side);
}

PathResult user_tactile_dir(std::string_view user_id, std::string_view sn) {
  KIVO_TRY(require_storage_user_id(user_id));
  KIVO_TRY(validate_device_sn(sn));
  fs::path base = KIVO_TRY(user_base_dir(user_id));
  return base / "tactile" / fs::path(sn);
}

PathResult user_calibration_data_dir(std::string_view user_id, std::string_view sn) {
  fs::path dir = KIVO_TRY(user_tactile_dir(user_id, sn));
  return dir / "calibration-data";
}

kivo::Result<ContactModelFiles, SdkError> user_contact_model_files(std::string_view user_id, std::string_view sn) {
  fs::path dir = KIVO_TRY(user_tactile_dir(user_id, sn)) / "model";
  return ContactModelFiles{dir, dir / "contact.safetensors", dir / "contact.npz"};
}

namespace {

// The file name of `path` when it lies directly in the user's models
// directory (compared component by component).
std::optional<std::string> model_file_name_in(std::string_view user_id, const fs::path& path) {
  auto dir = user_models_dir(user_id);
  // An invalid user id has no models directory, so no path can match it.
  if (!dir.ok()) return std::nullopt;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path parent = path.parent_path();
  // Nothing is normalized or resolved: the same directory spelled with an extra .. does not match.
  // Passing both ends also rejects a parent that is merely longer or shorter.
  if (!std::equal(parent.begin(), parent.end(), dir->begin(), dir->end())) return std::nullopt;
  return name.string();
}

// Must list exactly the names hand_model_file_name() returns; otherwise a managed model could be
// taken for an extra one.
bool is_managed_name(std::string_view name) { return name == "left_hand.urdf" || name == "right_hand.urdf"; }

}  // namespace

bool is_managed_hand_model_path(std::string_view user_id, const fs::path& path) {
  const auto name = model_file_name_in(user_id, path);
  return name && is_managed_name(*name);
}

bool is_extra_user_hand_model_path(std::string_view user_id, const fs::path& path) {
  const auto name = model_file_name_in(user_id, path);
  if (!name || is_managed_name(*name)) return false;
  // With user models, old_hand.urdf and my_hand_v2.urdf count as extra, hand.urdf does not for
  // want of the underscore.
  return name->find("_hand") != std::string::npos && name->ends_with(".urdf");
}

LogsDir sdk_logs_dir() { return LogsDir{home_directory() / ".kivo" / "logs", true}; }

kivo::Result<kivo::Unit, SdkError> ensure_parent_dir(const fs::path& file) {
  const fs::path parent = file.parent_path();
  // A bare file name has no parent part, so there is nothing to create.
  if (parent.empty()) return kivo::Unit{};
  std::error_code ec;
  // Directories that already exist are not an error, so repeated calls are fine.
  fs::create_directories(parent, ec);
  if (ec)
    return kivo::err(detail::internal_error(
        fmt::format("failed to create directory {}: {}", parent.string(), detail::system_error_text(ec))));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::home
