/*
 * Resolves a dispatcher handle to the handle of a concrete type support, loading the library that
 * provides it on demand. A request scans the handle's map for the identifier, then takes a
 * process-wide mutex and returns the cached entry or fills it through the loader. The loader finds
 * the library, calls its handle function and keeps the library in a list, because the cached
 * pointers refer into it. Failures are printed to stderr and come back as null.
 */
#include "rosidl_typesupport_c/message_type_support_dispatch.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "rcpputils/find_library.hpp"
#include "rcpputils/shared_library.hpp"
#include "rosidl_typesupport_c/identifier.h"
#include "rosidl_typesupport_c/type_support_map.h"

const char * const rosidl_typesupport_c__typesupport_identifier = "rosidl_typesupport_c";

namespace {
// A function-local static is built on first use, so requests made during static initialization of
// other libraries find a ready mutex.
std::mutex & load_mutex()
{
  static std::mutex m;
  return m;
}

// Libraries stay loaded for the rest of the process: handles into them are handed out.
std::list<std::unique_ptr<rcpputils::SharedLibrary>> & loaded_libraries()
{
  // The list is never deleted, so no destructor unloads the libraries at process exit while
  // handles may still be in use.
  static auto * libs = new std::list<std::unique_ptr<rcpputils::SharedLibrary>>();
  return *libs;
}

// The library beside the package's dispatcher comes first, so an installed package works
// without LD_LIBRARY_PATH; the library search path is the fallback.
std::string find_typesupport_library(const void * anchor, const std::string & name)
{
  Dl_info info{};
  // dladdr names the shared object that contains `anchor`. The caller passes the map, so the
  // search starts in the directory of the library that defines it.
  if (dladdr(anchor, &info) != 0 && info.dli_fname != nullptr) {
    std::string dir(info.dli_fname);
    const auto slash = dir.rfind('/');
    if (slash != std::string::npos) {
      const std::string candidate = dir.substr(0, slash + 1) + "lib" + name + ".so";
      if (FILE * f = std::fopen(candidate.c_str(), "rb")) {
        std::fclose(f);
        return candidate;
      }
    }
  }
  return rcpputils::find_library_path(name);
}

// The caller must hold load_mutex, because this appends to the shared list.
const rosidl_message_type_support_t * load(const rosidl_typesupport_c__type_support_map_t * map,
                                           size_t i)
{
  const char * identifier = map->typesupport_identifier[i];
  try {
    const std::string name = std::string(map->package_name) + "__" + identifier;
    const std::string path = find_typesupport_library(map, name);
    if (path.empty()) {
      std::fprintf(stderr, "type support library lib%s.so not found\n", name.c_str());
      return nullptr;
    }
    auto lib = std::make_unique<rcpputils::SharedLibrary>(path);
    if (!lib->has_symbol(map->symbol_name[i])) {
      std::fprintf(stderr, "%s has no symbol %s\n", path.c_str(), map->symbol_name[i]);
      return nullptr;
    }
    using get_handle_t = const rosidl_message_type_support_t * (*)();
    auto get = reinterpret_cast<get_handle_t>(lib->get_symbol(map->symbol_name[i]));
    const rosidl_message_type_support_t * ts = get();
    // The library is kept only once its handle was obtained; on the earlier returns `lib` goes out
    // of scope and closes it.
    loaded_libraries().push_back(std::move(lib));
    return ts;
  } catch (const std::exception & e) {
    // Exceptions stop here because the caller is a C function.
    std::fprintf(stderr, "failed to load type support %s: %s\n", identifier, e.what());
    return nullptr;
  }
}
}  // namespace

extern "C" const rosidl_message_type_support_t *
rosidl_typesupport_c__get_message_typesupport_handle_function(
  const rosidl_message_type_support_t * handle, const char * identifier)
{
  if (handle == nullptr || identifier == nullptr) {
    return nullptr;
  }
  // A handle that already has the requested identifier is the answer, and its `data` is not read
  // as a map.
  if (std::strcmp(handle->typesupport_identifier, identifier) == 0) {
    return handle;
  }
  const auto * map = static_cast<const rosidl_typesupport_c__type_support_map_t *>(handle->data);
  for (size_t i = 0; i < map->size; ++i) {
    if (std::strcmp(map->typesupport_identifier[i], identifier) != 0) {
      continue;
    }
    // The lock covers both the test and the store, so two threads asking at once load the library
    // only once.
    std::lock_guard<std::mutex> lock(load_mutex());
    if (map->data[i] == nullptr) {
      // A failed load leaves the entry null, so the next request tries again.
      map->data[i] = load(map, i);
    }
    return static_cast<const rosidl_message_type_support_t *>(map->data[i]);
  }
  return nullptr;
}
