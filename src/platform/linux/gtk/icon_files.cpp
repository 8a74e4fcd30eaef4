#include "icon_files.h"

#include <glib/gstdio.h>

#include <algorithm>

namespace kelvane::gtk_plugin {

namespace {

constexpr int kLargestSide = 64;

}  // namespace

GdkPixbuf* decodeIcon(std::span<const std::uint8_t> ico) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GdkPixbuf* image = nullptr;
  // gdk-pixbuf's ICO reader picks the file's largest image.
  if (gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image != nullptr) g_object_ref(image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_clear_error(&error);
  g_object_unref(loader);
  if (image == nullptr) return nullptr;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int side = std::max(width, height);
  if (side <= kLargestSide) return image;
  GdkPixbuf* scaled =
      gdk_pixbuf_scale_simple(image, std::max(1, width * kLargestSide / side),
                              std::max(1, height * kLargestSide / side), GDK_INTERP_HYPER);
  g_object_unref(image);
  return scaled;
}

IconFiles::~IconFiles() {
  if (folder_.empty()) return;
  for (const std::string* name : {&name_, &previous_}) {
    if (!name->empty()) g_remove(pathOf(*name).c_str());
  }
  g_rmdir(folder_.c_str());
}

bool IconFiles::write(GdkPixbuf* image) {
  if (folder_.empty()) {
    gchar* folder = g_build_filename(g_get_user_runtime_dir(), "kelvane-tray-XXXXXX", nullptr);
    if (g_mkdtemp_full(folder, 0700) != nullptr) folder_ = folder;
    g_free(folder);
    if (folder_.empty()) return false;
  }
  const std::string next = "icon-" + std::to_string(++serial_);
  if (!gdk_pixbuf_save(image, pathOf(next).c_str(), "png", nullptr, nullptr)) return false;
  dropPrevious();
  previous_ = name_;
  name_ = next;
  return true;
}

void IconFiles::dropPrevious() {
  if (previous_.empty()) return;
  g_remove(pathOf(previous_).c_str());
  previous_.clear();
}

std::string IconFiles::pathOf(const std::string& name) const {
  return folder_ + "/" + name + ".png";
}

}  // namespace kelvane::gtk_plugin
