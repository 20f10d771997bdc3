// The IMAGE arguments of stitch: files, and folders that stand for their
// photos in natural name order. Every one is checked before a job starts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/stitch/formats/photo_files.h"

// Natural name order: runs of digits compare by their value (IMG_2.jpg
// before IMG_10.jpg), letters without regard to case; names that still tie
// keep their byte order.
bool NaturalLess(const std::string& a, const std::string& b);
// True for the names of photos in a folder: .jpg, .jpeg, .png, .tif and
// .tiff, in any case.
bool HasPhotoExtension(const std::string& name);

// True when the path names a folder (or a link to one).
bool IsFolderPath(const std::string& path);

struct FolderEntry {
  std::string name;          // UTF-8 on every system
  bool regularFile = false;  // a file, or a link to one
};
// The entries of a folder whose names do not start with a dot, in natural
// order of their names. "" or the reason.
std::string ReadFolder(const std::string& folder, std::vector<FolderEntry>* entries);

struct FolderListing {
  std::vector<std::string> photos;  // paths, in natural order of their names
  std::size_t skipped = 0;          // other entries, hidden ones aside
};
// The photos of a folder: regular files with a photo extension whose names
// do not start with a dot. "" or the reason.
std::string ListFolder(const std::string& folder, FolderListing* listing);

struct ImageInput {
  std::string path;
  PhotoInfo info;
  // A pipe or device: it cannot be read ahead, so it goes to the plug-in
  // as it is, unchecked.
  bool unchecked = false;
};

struct CheckedImages {
  std::vector<ImageInput> images;  // in command-line order, folders expanded
  std::vector<std::string> notes;  // one line per folder: how many photos it gave
  std::vector<std::string> errors; // "PATH: reason", one per argument that failed
  // A usage error: the output would replace one of the photos; "" if not.
  std::string clash;
};
// Expands the folders among the arguments and checks every photo's header
// and size against the plug-in's limits. `output` is the mosaic's path: an
// output that is the same file as a photo (compared by device and inode,
// so links and other spellings of the name are caught), a photo of a
// folder among them included, is a clash.
void CheckImageArguments(const std::vector<std::string>& arguments, const std::string& output,
                         CheckedImages* checked);
