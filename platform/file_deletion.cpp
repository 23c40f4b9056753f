/*
 * Removes a file under the spelling the directory has for it, found without regard to case; two
 * matching entries make the search throw before anything is removed.
 */
#include "platform/file_deletion.h"

#include <cerrno>
#include <string>

#include "errors/failure.h"
#include "platform/file_names.h"
#include "platform/system_calls.h"

namespace zedero::platform {

void delete_file(std::string_view name) {
  auto on_disk = find_on_disk(name);
  // ENOENT gives this failure code 53.
  if (!on_disk) throw system_failure(ENOENT, "delete", std::string(name));
  remove(*on_disk);
}

void delete_file_if_exists(std::string_view name) {
  if (auto on_disk = find_on_disk(name)) remove(*on_disk);
}

}  // namespace zedero::platform
