// A private folder for the plug-in's temporary mosaic file during one run
// of stitch: TMPDIR (TMP and TEMP on Windows) points into it while the
// plug-in works, so that even a forced quit in the middle of a job leaves
// nothing behind in the user's temporary directory. The PNG files that
// stitch converts JPEG and TIFF photos into live there too.
//
// The temporary directory may be one that other users can write to, so
// the folder's name is not trusted after its creation: anyone who may
// write to its parent can rename it away and put something else there.
// On POSIX the folder is held by a descriptor from its creation on, and
// every file in it is created, listed and removed relative to that
// descriptor; the plug-in gets paths through the descriptor
// (/proc/self/fd/N/...), which lead to this folder whatever happens to its
// name. On Windows the folder is held open without delete sharing, so
// that it can be neither renamed nor replaced while stitch runs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Creates "stitch-XXXXXX" in the temporary directory and points the
// variables at it. Call before any other thread starts. False when the
// folder cannot be created (nothing changed); *problem then says where and
// why.
bool StartPrivateTempFolder(std::string* problem);
// Removes the folder and puts the variables back. Returns the names of
// files that were still inside (removed too): the plug-in should leave none.
// A line says so when someone moved the folder away meanwhile (it is left,
// empty, wherever it went).
std::vector<std::string> EndPrivateTempFolder();
// Removes the folder and its files at once; for the forced quit, from the
// interrupt watcher thread while the job still runs.
void RemovePrivateTempFolderNow();
// The temporary directory the folder was made in, as the user named it
// (TMPDIR, or what the system chose), for messages; "" before the start.
std::string PrivateTempParent();
// The folder as the plug-in knows it (its TMPDIR), and as its name was made
// ("/tmp/stitch-AbC123"), for naming it in the plug-in's lines.
std::string PrivateTempPluginPath();
std::string PrivateTempName();

// Creates the file NAME in the folder, exclusively and readable by its
// owner only, open for writing. *path is what the plug-in opens it by.
// Such files are stitch's own: EndPrivateTempFolder removes them without
// naming them. nullptr when it cannot be created; *problem then says why.
std::FILE* CreatePrivateTempFile(const std::string& name, std::string* path, std::string* problem);
