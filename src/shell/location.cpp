/*
 * Turns a GFile into a local filesystem path, or into an error text naming its URI when it has no
 * local path or is null.
 */
#include "shell/location.h"

#include <string>

namespace shell {

Result<std::filesystem::path> local_path(GFile* file) {
  if (!file) return Err{"No location was chosen"};
  if (char* path = g_file_get_path(file)) {
    std::filesystem::path out(path);
    g_free(path);
    return out;
  }
  char* uri = g_file_get_uri(file);
  std::string text = std::string("The location ") + (uri ? uri : "") + " is not a local path";
  g_free(uri);
  return Err{text};
}

}  // namespace shell
