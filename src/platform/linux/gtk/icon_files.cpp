/*
 * Turns the bytes of an ICO into a pixbuf and keeps it on disk as PNG files under changing names.
 * decodeIcon passes gdk-pixbuf a PNG found inside the ICO, or the whole ICO when there is none,
 * and shrinks a large result. IconFiles::write makes the folder on first use and holds on to the
 * current file and the one before it; the destructor deletes both, then the folder.
 */
#include "icon_files.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <array>

namespace kelvane::gtk_plugin {

namespace {

constexpr int kLargestSide = 64;

GdkPixbuf* load(const char* type, std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GdkPixbuf* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so without this reference the image would go with the loader
    // below.
    if (image != nullptr) g_object_ref(image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_clear_error(&error);
  g_object_unref(loader);
  return image;
}

// Reads a little-endian number: bytes 34 12 (hex) give 0x1234. Callers check the range first.
unsigned little(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
  unsigned value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

// The largest image of an ICO that is stored as PNG, whole; empty when
// there is none. gdk-pixbuf's ICO reader refuses PNG-compressed images,
// which is how every image of ours is stored.
std::span<const std::uint8_t> largestPng(std::span<const std::uint8_t> ico) {
  constexpr std::size_t kHeader = 6, kEntry = 16;
  constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (ico.size() < kHeader || little(ico, 0, 2) != 0 || little(ico, 2, 2) != 1) return {};
  const std::size_t count = little(ico, 4, 2);
  std::span<const std::uint8_t> best;
  unsigned bestSide = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeader + i * kEntry;
    // A directory cut short ends the search but keeps the best image found so far.
    if (entry + kEntry > ico.size()) break;
    const unsigned side = ico[entry] == 0 ? 256 : ico[entry];
    const std::size_t size = little(ico, entry + 8, 4);
    const std::size_t offset = little(ico, entry + 12, 4);
    // Testing offset first keeps the subtraction from wrapping; the minimum size lets the
    // signature be compared in bounds.
    if (offset > ico.size() || size > ico.size() - offset || size < kPngSignature.size()) continue;
    const auto image = ico.subspan(offset, size);
    if (!std::equal(kPngSignature.begin(), kPngSignature.end(), image.begin())) continue;
    if (side > bestSide) {
      best = image;
      bestSide = side;
    }
  }
  return best;
}

}  // namespace

// The caller owns the returned reference.
GdkPixbuf* decodeIcon(std::span<const std::uint8_t> ico) {
  const auto png = largestPng(ico);
  // Otherwise gdk-pixbuf's ICO reader picks the file's largest image.
  GdkPixbuf* image = png.empty() ? load("ico", ico) : load("png", png);
  if (image == nullptr) return nullptr;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int side = std::max(width, height);
  if (side <= kLargestSide) return image;
  // 256x128 becomes 64x32; for 256x2 the height would round to 0, hence the minimum of 1.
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
    // Fills in the X's in place, so the name is copied only afterwards. On failure folder_ stays
    // empty and the next write tries again.
    if (g_mkdtemp_full(folder, 0700) != nullptr) folder_ = folder;
    g_free(folder);
    if (folder_.empty()) return false;
  }
  const std::string next = "icon-" + std::to_string(++serial_);
  if (!gdk_pixbuf_save(image, pathOf(next).c_str(), "png", nullptr, nullptr)) return false;
  // Reached only after a successful save, so a failure leaves the current icon alone. The third
  // write deletes icon-1, keeps icon-2 as previous and makes icon-3 current.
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
