// Where tests find the sources and write their scratch files.
#pragma once

#include <string>

// Root of the source tree (for examples/ and fixtures).
std::string SourceDir();
// A fresh, empty folder for one test, below the build tree.
std::string ScratchDir(const std::string& name);
// Names of the "tmpis*" files in the temporary directory.
int CountTemporaryFiles();
