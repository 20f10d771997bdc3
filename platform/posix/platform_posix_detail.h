// Pieces of the POSIX platform layer that the tests reach directly: the
// ownership check of a named event against a given user, and the named
// form of the temporary file that systems without unnamed files use.
// Private to this folder and its tests.
#pragma once

#include <string>

#include "platform/platform.h"

// OpenNamedEvent with `owner` as the only user whose event is accepted.
NamedEvent* OpenNamedEventOwnedBy(const char* name, long owner, int* outcome, long* foundOwner);

// The temporary file created under a fresh "tmpis" name in `folder` and
// unlinked at once through a descriptor of the folder; refused when the
// name no longer led to the new file by then. false with *reason on failure.
bool CreateNamedTemporaryFile(int folderDescriptor, TemporaryFile* file, std::string* reason);
