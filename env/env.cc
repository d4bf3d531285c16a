#include "env/env.h"

namespace tintmill {

// The destructors are defined here, once, so that the interfaces' tables
// live in one object file whichever implementation a program links.
SequentialFile::~SequentialFile() = default;
WritableFile::~WritableFile() = default;
Env::~Env() = default;

}  // namespace tintmill
