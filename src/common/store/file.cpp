#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/store/file.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"

namespace ozk::detail {
namespace {

// Linux's limit of links followed in one path lookup.
constexpr int kMostLinksFollowed = 40;

// Another process may hold a temporary name at the same moment; a few fresh names settle it.
constexpr int kTemporaryNameAttempts = 16;

std::filesystem::path sibling(const std::filesystem::path& file, const std::string& suffix) {
  std::filesystem::path name = file.filename();
  name += suffix;
  return file.parent_path() / name;
}

// <name>.tmp-<process id>-<random number>
std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return sibling(
      file, ".tmp-" + std::to_string(current_process_id()) + "-" + std::to_string(generator()));
}

// The id of the process that made `name`, when it is a temporary name of `file`.
std::optional<std::uint32_t> temporary_owner(const std::string& name,
                                             const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".tmp-";
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(name).substr(prefix.size());
  std::uint32_t id = 0;
  const char* first = std::to_address(rest.begin());
  const auto [end, error] = std::from_chars(first, std::to_address(rest.end()), id);
  const auto digits = static_cast<std::size_t>(end - first);
  if (error != std::errc{} || digits == 0 || !rest.substr(digits).starts_with('-')) {
    return std::nullopt;
  }
  return id;
}

// A save that was killed between creating its temporary file and moving it into place
// leaves the file behind; without this, every such kill would add one more.
void remove_stale_temporaries(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    const auto owner = temporary_owner(it->path().filename().string(), file);
    if (owner && *owner != current_process_id() && !process_is_running(*owner)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// 20260302T140305Z: the basic form, since ':' is not allowed in Windows file names.
bool is_taken(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace

std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& target,
                                                     std::string_view content) {
  remove_stale_temporaries(target);
  std::filesystem::path temporary = temporary_sibling(target);
  auto written = write_new_file(temporary, content, target);
  for (int attempt = 1; !written && written.error().kind == IoErrorKind::AlreadyExists &&
                        attempt < kTemporaryNameAttempts;
       ++attempt) {
    temporary = temporary_sibling(target);
    written = write_new_file(temporary, content, target);
  }
  if (!written) {
    return written;
  }
  if (auto moved = move_replacing(temporary, target); !moved) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return moved;
  }
  return {};
}

std::expected<std::filesystem::path, IoError> set_aside(const std::filesystem::path& file) {
  const std::string base =
      ".corrupt-" + format_basic_timestamp(
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::filesystem::path aside = sibling(file, base);
  for (int copy = 2; is_taken(aside); ++copy) {
    aside = sibling(file, base + "-" + std::to_string(copy));
  }
  std::error_code error;
  std::filesystem::rename(file, aside, error);
  if (error) {
    return std::unexpected(IoError::from_error_code(error));
  }
  return aside;
}

// Not lexically normalised: ".." after a linked directory means the parent of the
// directory that the link names, as the system resolves it.
std::expected<std::filesystem::path, IoError> follow_links(const std::filesystem::path& file) {
  std::filesystem::path current = file;
  for (int followed = 0; followed <= kMostLinksFollowed; ++followed) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error)))
      return current;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error)
      return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return std::unexpected(IoError::other(
      IoErrorKind::FilesystemLoop, "too many levels of symbolic links from " + path_to_text(file)));
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  auto content = read_file(file);
  if (!content) {
    return std::nullopt;
  }
  return *std::move(content);
}

}  // namespace ozk::detail
