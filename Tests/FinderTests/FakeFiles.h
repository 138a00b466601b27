// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a selection as the GObject file managers hand it to their extensions. Nautilus,
// Nemo, Caja and Thunar each describe a file through their own file-info interface, whose members
// are named alike; FakeFile answers all of them from a location and a directory flag.
//
// A suite defines the GType itself (see FINDER_TESTS_FAKE_FILE_FUNCTIONS below), since the
// interfaces it implements depend on the hosts it links.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace FinderTests {

struct FakeFile {
  GObject parent;
  GFile* location;
  gboolean directory;
};
struct FakeFileClass {
  GObjectClass parent;
};

inline FakeFile* asFakeFile(gpointer info) { return static_cast<FakeFile*>(info); }

inline void initFakeFile(FakeFile* file) {
  file->location = nullptr;
  file->directory = FALSE;
}
inline void finalizeFakeFile(GObject* object) { g_clear_object(&asFakeFile(object)->location); }

// Fills one host's file-info interface.
template <class Iface>
void fillFileInfo(Iface* iface) {
  iface->get_name = [](auto* f) { return g_file_get_basename(asFakeFile(f)->location); };
  iface->get_uri = [](auto* f) { return g_file_get_uri(asFakeFile(f)->location); };
  iface->get_uri_scheme = [](auto* f) { return g_file_get_uri_scheme(asFakeFile(f)->location); };
  iface->get_mime_type = [](auto*) { return g_strdup("application/octet-stream"); };
  iface->is_directory = [](auto* f) { return asFakeFile(f)->directory; };
  iface->get_location = [](auto* f) {
    return static_cast<GFile*>(g_object_ref(asFakeFile(f)->location));
  };
  if constexpr (requires { iface->is_gone; }) {
    iface->is_gone = [](auto*) -> gboolean { return FALSE; };
  }
  if constexpr (requires { iface->get_file_type; }) {
    iface->get_file_type = [](auto* f) {
      return asFakeFile(f)->directory ? G_FILE_TYPE_DIRECTORY : G_FILE_TYPE_REGULAR;
    };
  }
}

// A GList (transfer full) of new files of type, a FakeFile type, from URIs; a trailing "/" marks a
// directory.
inline GList* files(GType type, const std::vector<std::string>& uris) {
  GList* list = nullptr;
  for (const auto& uri : uris) {
    auto* file = static_cast<FakeFile*>(g_object_new(type, nullptr));
    file->directory = uri.back() == '/';
    file->location = g_file_new_for_uri(uri.c_str());
    list = g_list_append(list, file);
  }
  return list;
}

}  // namespace FinderTests

// The functions behind a FakeFile type that the expanding suite has just declared, inside its
// anonymous namespace, with G_DEFINE_TYPE_WITH_CODE(FakeFile, fake_file, G_TYPE_OBJECT, ...) and
// one G_IMPLEMENT_INTERFACE per host whose init calls fillFileInfo; and files(uris), the list of
// FinderTests::files of that type.
#define FINDER_TESTS_FAKE_FILE_FUNCTIONS()                                 \
  void fake_file_init(FakeFile* file) { FinderTests::initFakeFile(file); }  \
  void fake_file_class_init(FakeFileClass* klass) {                         \
    G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {                 \
      FinderTests::finalizeFakeFile(object);                                \
      G_OBJECT_CLASS(fake_file_parent_class)->finalize(object);             \
    };                                                                      \
  }                                                                         \
  GList* files(const std::vector<std::string>& uris) {                      \
    return FinderTests::files(fake_file_get_type(), uris);                  \
  }
