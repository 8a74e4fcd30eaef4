// The tray icon as files: the indicator takes an icon by file, and hosts
// cache icons by name, so each change gets a PNG of a new name in a private
// folder under the user's runtime directory. GTK thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>
#include <string>

namespace kelvane::gtk_plugin {

// The image of an ICO file to show at tray size: its largest image, scaled
// down to 64 px when bigger; nullptr when the bytes do not decode.
GdkPixbuf* decodeIcon(std::span<const std::uint8_t> ico);

class IconFiles {
 public:
  IconFiles() = default;
  ~IconFiles();
  IconFiles(const IconFiles&) = delete;
  IconFiles& operator=(const IconFiles&) = delete;

  // Writes the next file; false when it could not be written.
  bool write(GdkPixbuf* image);
  // The folder and the current icon's name (file name without ".png").
  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  // The file shown before the last write, no longer needed once the
  // indicator shows the new one.
  void dropPrevious();

 private:
  std::string pathOf(const std::string& name) const;

  std::string folder_;
  std::string name_;
  std::string previous_;
  unsigned serial_ = 0;
};

}  // namespace kelvane::gtk_plugin
