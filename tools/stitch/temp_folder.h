// A private folder for the plug-in's temporary mosaic file during one run
// of stitch: TMPDIR (TMP and TEMP on Windows) points into it while the
// plug-in works, so that even a forced quit in the middle of a job leaves
// nothing behind in the user's temporary directory. The PNG files that
// stitch converts JPEG and TIFF photos into live there too.
#pragma once

#include <string>
#include <vector>

// Creates "stitch-XXXXXX" in the temporary directory and points the
// variables at it. Call before any other thread starts. False (and nothing
// changed) when the folder cannot be created.
bool StartPrivateTempFolder();
// Removes the folder and puts the variables back. Returns the names of
// files that were still inside (removed too): the plug-in should leave none.
std::vector<std::string> EndPrivateTempFolder();
// Removes the folder and its files at once; for the forced quit, from the
// interrupt watcher thread while the job still runs.
void RemovePrivateTempFolderNow();
// Creates the empty file NAME in the folder, exclusively and readable by
// its owner only, and returns its path; "" when it cannot. Such files are
// stitch's own: EndPrivateTempFolder removes them without naming them.
std::string CreatePrivateTempFile(const std::string& name);
